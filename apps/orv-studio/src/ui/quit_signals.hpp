#pragma once
// SIGTERM, SIGINT and SIGHUP end the program through its normal close path instead of killing it on
// the spot: the handler only writes the signal's number into a pipe, and the GUI thread turns it into
// Message::WindowCloseRequested with the signal (a firmware write then aborts at its next safe point).
//
//   ui::QuitSignals quit([&](Message m) { shell.dispatch(std::move(m)); });

#include <QObject>

#include "ui/dispatch.hpp"

class QSocketNotifier;

namespace ui {

class QuitSignals : public QObject {
  Q_OBJECT

 public:
  /// Installs the handlers (one instance at a time); the old handlers come back when it goes.
  explicit QuitSignals(Dispatch dispatch, QObject* parent = nullptr);
  ~QuitSignals() override;

 private:
  void drain();
  Dispatch dispatch_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace ui
