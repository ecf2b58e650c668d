#include "ui/shell.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>

namespace ui {

namespace {

scratch::editor::Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  return {m.testFlag(Qt::ControlModifier), m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::AltModifier)};
}

/// A window key event as the block page's Key message.
scratch::ScratchMessage scratch_key(const QKeyEvent& e, bool press) {
  using K = scratch::ScratchMessage::Key;
  using N = scratch::editor::NamedKey;
  using scratch::editor::Key;
  K k;
  k.modifiers = modifiers_of(e.modifiers());
  switch (e.key()) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Alt: case Qt::Key_Meta:
      k.kind = K::Kind::ModifiersChanged;
      return k;
    default: break;
  }
  if (!press) {
    k.kind = K::Kind::Released;
    return k;
  }
  k.kind = K::Kind::Pressed;
  k.text = e.text().toStdString();
  switch (e.key()) {
    case Qt::Key_Return: case Qt::Key_Enter: k.key = Key::named_key(N::Enter); break;
    case Qt::Key_Tab: k.key = Key::named_key(N::Tab); break;
    case Qt::Key_Space: k.key = Key::named_key(N::Space); break;
    case Qt::Key_Down: k.key = Key::named_key(N::ArrowDown); break;
    case Qt::Key_Left: k.key = Key::named_key(N::ArrowLeft); break;
    case Qt::Key_Right: k.key = Key::named_key(N::ArrowRight); break;
    case Qt::Key_Up: k.key = Key::named_key(N::ArrowUp); break;
    case Qt::Key_End: k.key = Key::named_key(N::End); break;
    case Qt::Key_Home: k.key = Key::named_key(N::Home); break;
    case Qt::Key_Backspace: k.key = Key::named_key(N::Backspace); break;
    case Qt::Key_Delete: k.key = Key::named_key(N::Delete); break;
    case Qt::Key_Escape: k.key = Key::named_key(N::Escape); break;
    case Qt::Key_unknown: k.key = Key{}; break;
    default:
      k.key = !k.text.empty() && static_cast<unsigned char>(k.text[0]) >= 0x20 ? Key::character_key(k.text)
                                                                                : Key::named_key(N::Other);
      break;
  }
  // Control characters (Enter's "\r", Backspace's "\b") are no typed text.
  if (!k.text.empty() && static_cast<unsigned char>(k.text[0]) < 0x20) k.text.clear();
  return k;
}

}  // namespace

Shell::Shell(App app, QObject* parent)
    : QObject(parent), app_(std::move(app)),
      window_(std::make_unique<MainWindow>([this](Message m) { dispatch(std::move(m)); })) {
  connect(&system_theme_, &SystemThemeWatcher::scheme_changed, this,
          [this](quint32 v) { dispatch(Message::SystemThemeChanged{scheme_from_portal(v)}); });
  qApp->installEventFilter(this);
}

Shell::~Shell() { qApp->removeEventFilter(this); }

void Shell::start(Task start_task) {
  run(std::move(start_task));
  sync_subscription();
  window_->render(app_);
  last_render_.start();
}

void Shell::dispatch(Message message) {
  queue_.push_back(std::move(message));
  drain_queue();
}

void Shell::fire(const QTimer* timer) {
  for (const auto& r : timers_)
    if (r.timer == timer) queue_.push_back(*r.source.message);
  drain_queue();
}

void Shell::drain_queue() {
  if (in_update_) return;  // handled by the loop below, after the current update
  in_update_ = true;
  std::vector<Task> tasks;
  bool quiet = true, scope_only = true;
  while (!queue_.empty()) {
    Message m = std::move(queue_.front());
    queue_.pop_front();
    tasks.push_back(app_.update(std::move(m)));
    quiet = quiet && app_.shell.quiet_update;
    scope_only = scope_only && (app_.shell.quiet_update || app_.shell.scope_only_update);
  }
  sync_subscription();
  // A quiet update changed nothing a view reads that it knows of, a scope's refresh nothing but
  // the scope page and the status bar; the whole view pass still runs now and then, so that
  // nothing a view reads on its own (a time shown, say) waits longer than that.
  if (!last_render_.isValid() || last_render_.elapsed() >= kQuietRenderMs || (!quiet && !scope_only)) {
    window_->render(app_);
    last_render_.start();
  } else if (!quiet) {
    window_->render_scope(app_);
  }
  in_update_ = false;
  // After the render: a focus or scroll task addresses the widgets of the new state (the input
  // of a cell whose edit has just begun is shown only now).
  for (auto& t : tasks) run(std::move(t));
}

void Shell::post(Message message) {
  QMetaObject::invokeMethod(this, [this, m = std::move(message)]() mutable { dispatch(std::move(m)); },
                            Qt::QueuedConnection);
}

void Shell::run(Task task) {
  std::visit(
      [this](auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Task::None>) {
        } else if constexpr (std::is_same_v<T, Task::Delayed>) {
          QTimer::singleShot(static_cast<int>(t.delay.count()), Qt::PreciseTimer, this,
                             [this, m = t.message]() mutable { dispatch(std::move(m)); });
        } else if constexpr (std::is_same_v<T, Task::OpenFileDialog>) {
          open_file_dialog(t.kind, t.start_folder);
        } else if constexpr (std::is_same_v<T, Task::CloseWindow>) {
          QTimer::singleShot(0, this, [this] { window_->close_for_real(); });
        } else if constexpr (std::is_same_v<T, Task::FocusAndSelectAll>) {
          if (auto* w = window_->findChild<QWidget*>(QString::fromStdString(t.widget))) {
            w->setFocus(Qt::OtherFocusReason);
            if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
            if (auto* e = qobject_cast<QAbstractSpinBox*>(w)) e->selectAll();
          }
        } else if constexpr (std::is_same_v<T, Task::SelectAll>) {
          if (auto* w = window_->findChild<QWidget*>(QString::fromStdString(t.widget))) {
            if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
            if (auto* e = qobject_cast<QAbstractSpinBox*>(w)) e->selectAll();
          }
        } else if constexpr (std::is_same_v<T, Task::QueryFocus>) {
          auto* w = window_->findChild<QWidget*>(QString::fromStdString(t.widget));
          post(w && w->hasFocus() ? t.if_focused : t.if_not);
        } else if constexpr (std::is_same_v<T, Task::ScrollTo>) {
          if (auto* a = window_->findChild<QAbstractScrollArea*>(QString::fromStdString(t.widget)))
            a->verticalScrollBar()->setValue(static_cast<int>(t.y));
        } else if constexpr (std::is_same_v<T, Task::Batch>) {
          for (auto& sub : t.tasks) run(std::move(sub));
        }
      },
      task.v);
}

void Shell::open_file_dialog(FileDialogKind kind, const std::string& start_folder) {
  auto spec = file_dialog_spec(kind);
  if (!start_folder.empty()) spec.start_folder = start_folder;
  if (spec.start_folder.empty()) {
    // The working folder is the build tree when started by the scripts: the user's files are
    // elsewhere. Every dialog opens there or where the user last put a file of its kind.
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    spec.start_folder = (QFileInfo(docs).isDir() ? docs : QDir::homePath()).toStdString();
  }
  auto* dialog = new QFileDialog(window_.get());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(spec.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(spec.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  QStringList filters;
  for (const auto& f : spec.filters)
    filters << QStringLiteral("%1 (*%2%3)")
                   .arg(QString::fromStdString(f.name), f.extension == "*" ? "" : ".",
                        QString::fromStdString(f.extension));
  dialog->setNameFilters(filters);
  if (!spec.start_folder.empty()) dialog->setDirectory(QString::fromStdString(spec.start_folder));
  if (!spec.default_name.empty()) dialog->selectFile(QString::fromStdString(spec.default_name));
  // Exactly one answer: the chosen file, or none when the dialog goes away without one.
  auto answered = std::make_shared<bool>(false);
  connect(dialog, &QFileDialog::fileSelected, this, [this, kind, answered](const QString& path) {
    *answered = true;
    post(file_dialog_answer(kind, path.toStdString()));
  });
  connect(dialog, &QObject::destroyed, this, [this, kind, answered] {
    if (!*answered) post(file_dialog_answer(kind, std::nullopt));
  });
  dialog->open();  // window-modal, no nested event loop
}

void Shell::sync_subscription() {
  auto next = app_.subscription();
  if (next == current_) return;

  // Timers: keep those still returned, stop the others, start the new ones afresh. Sources of the
  // same period share one QTimer, so that the window wakes once for all of them (each wake-up of
  // an idle window is what it costs), and their messages are handled in one update cycle.
  std::vector<QTimer*> dropped;
  std::erase_if(timers_, [&](const RunningTimer& r) {
    if (std::find(next.begin(), next.end(), r.source) != next.end()) return false;
    dropped.push_back(r.timer);
    return true;
  });
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  for (QTimer* t : dropped) {
    if (std::any_of(timers_.begin(), timers_.end(), [&](const RunningTimer& r) { return r.timer == t; })) continue;
    t->stop();
    t->deleteLater();
  }
  for (const auto& s : next) {
    if (s.kind != Source::Kind::Timer) continue;
    if (std::any_of(timers_.begin(), timers_.end(), [&](const RunningTimer& r) { return r.source == s; })) continue;
    const auto same_period = std::find_if(timers_.begin(), timers_.end(),
                                          [&](const RunningTimer& r) { return r.source.period == s.period; });
    if (same_period != timers_.end()) {
      timers_.push_back({s, same_period->timer});
      continue;
    }
    auto* t = new QTimer(this);
    t->setTimerType(s.period.count() < 20 ? Qt::PreciseTimer : Qt::CoarseTimer);
    t->setInterval(static_cast<int>(s.period.count()));
    connect(t, &QTimer::timeout, this, [this, t] { fire(t); });
    t->start();
    timers_.push_back({s, t});
  }

  frames_ = std::any_of(next.begin(), next.end(), [](const Source& s) { return s.kind == Source::Kind::WindowFrames; });

  const bool theme_listener = std::any_of(next.begin(), next.end(), [](const Source& s) {
    return s.kind == Source::Kind::SystemTheme;
  });
  const bool had_theme_listener = std::any_of(current_.begin(), current_.end(), [](const Source& s) {
    return s.kind == Source::Kind::SystemTheme;
  });
  if (theme_listener && !had_theme_listener) system_theme_.start();
  current_ = std::move(next);
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // A frame the window draws anyway gives the scope its refresh. None is asked for: on the raster
  // backing store every requested frame repaints the whole window, changed or not, and the 16 ms
  // animation tick refreshes the scope while nothing is drawn.
  if (type == QEvent::UpdateRequest && frames_ && window_->windowHandle() && watched == window_->windowHandle()) {
    post(Message::AnimationFrame{Instant::clock::now()});
    return false;
  }
  const bool is_key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
  // A shown dialog owns the keyboard: nothing typed reaches a widget behind it. Looked at before
  // the once-only check below: the window sees each key before its widget does.
  const bool behind_dialog = (is_key || type == QEvent::ShortcutOverride || type == QEvent::InputMethod) &&
                             window_->overlay()->blocks_keys_for(qobject_cast<QWidget*>(watched));
  if (behind_dialog && !is_key) return true;
  if (!is_key && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove)
    return false;
  auto* input = static_cast<QInputEvent*>(event);
  const int detail = is_key ? static_cast<QKeyEvent*>(event)->key()
                            : static_cast<int>(static_cast<QMouseEvent*>(event)->button());
  // A key behind the dialog takes the keyboard back into it; one its field let pass on (Ctrl of
  // a Ctrl+A) comes from the dialog itself, whose field keeps the keyboard.
  const auto claim_keyboard = [&] {
    auto* f = QApplication::focusWidget();
    if (behind_dialog && type == QEvent::KeyPress && (!f || window_->overlay()->blocks_keys_for(f)))
      window_->overlay()->focus_dialog();
  };
  if (event == last_event_ && input->timestamp() == last_stamp_ && type == last_type_ && detail == last_detail_) {
    claim_keyboard();
    return behind_dialog;
  }
  last_event_ = event;
  last_stamp_ = input->timestamp();
  last_type_ = type;
  last_detail_ = detail;

  using K = Source::Kind;
  auto send_matching = [&](K kind, auto&& make) {
    for (const auto& s : current_)
      if (s.kind == kind && s.message) post(make(*s.message));
  };
  auto same = [](const Message& m) { return m; };
  if (is_key) {
    const auto& key = *static_cast<QKeyEvent*>(event);
    if (type == QEvent::KeyPress && key.key() == Qt::Key_Escape) send_matching(K::EscapeFilter, same);
    // The block page behind a shown dialog gets no keys either.
    const bool block_page = std::any_of(current_.begin(), current_.end(),
                                        [](const Source& s) { return s.kind == K::ScratchEvents; }) &&
                            window_->overlay()->shown() == view::DialogKind::None;
    if (block_page && (type == QEvent::KeyPress || !key.isAutoRepeat()))
      post(Message::Scratch{scratch_key(key, type == QEvent::KeyPress)});
    claim_keyboard();
    return behind_dialog;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseMove) {
    const QPointF at = window_->mapFromGlobal(mouse->globalPosition());
    send_matching(K::CursorMovedFilter, [&](const Message&) {
      return Message(Message::SidebarDragMoved{static_cast<float>(at.x()), static_cast<float>(at.y())});
    });
  } else if (mouse->button() == Qt::LeftButton) {
    send_matching(type == QEvent::MouseButtonPress ? K::LeftPressFilter : K::LeftReleaseFilter, same);
  }
  return false;
}

}  // namespace ui
