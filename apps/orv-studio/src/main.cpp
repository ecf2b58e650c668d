#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("ORV Studio");
  label.setWindowTitle("ORV Studio");
  label.show();
  return app.exec();
}
