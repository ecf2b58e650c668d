#pragma once
// The update dialog (a 480 px card in the overlay) and the software-update section of the
// Settings dialog. Both lay out what update_view_model.hpp works out and send Message::Update.

#include <QAbstractButton>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <vector>

#include "app.hpp"
#include "dialogs_view.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"
#include "update/update_view_model.hpp"

namespace update {

/// The download bar: 30 px high, the accent share filled over a track.
class ProgressStrip : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressStrip(QWidget* parent = nullptr);
  void set_fraction(float f);
  float fraction() const { return fraction_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  float fraction_ = 0;
};

/// A 16 px check box with the icon font's tick and a 13 px label, 8 px apart. Clicking sends the
/// message for the other state; the state itself comes from render.
class TickBox : public QAbstractButton {
  Q_OBJECT
 public:
  TickBox(ui::Dispatch dispatch, QWidget* parent = nullptr, const QString& name = {});
  void set(const QString& label, bool on);
  bool on() const { return on_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  ui::Dispatch dispatch_;
  bool on_ = false;
};

class UpdateDialogView : public DialogCard {
  Q_OBJECT
 public:
  explicit UpdateDialogView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  ProgressStrip* bar() const { return bar_; }

 private:
  struct Shown {
    bool lang_zh, dark;
    Body body;
    std::string current;
    bool operator==(const Shown&) const = default;
  };
  ui::Dispatch dispatch_;
  std::optional<Shown> shown_;
  ui::Text* current_;
  QVBoxLayout* status_;
  std::vector<ui::Text*> lines_;  // the first line, then two more after the bar
  ProgressStrip* bar_;
  std::vector<ui::RowButton*> buttons_;
  QWidget* button_row_;
  ui::RowButton* close_;
};

class UpdateSettingsSection : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateSettingsSection(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);

 private:
  struct Shown {
    bool dark;
    SettingsSection section;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  ui::Text* title_;
  ui::Text* current_;
  TickBox* auto_check_;
  QWidget* skipped_row_;
  ui::Text* skipped_;
  ui::RowButton* clear_;
  ui::Text* last_failed_;
};

}  // namespace update
