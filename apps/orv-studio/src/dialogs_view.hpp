#pragma once
// The dialogs and their host: at most one dialog, centred over the whole window on a dimmed
// backdrop that takes every pointer event. A left press on the backdrop sends the dialog's close
// message (nothing while the gateway dialog's job runs); presses inside the card do nothing.
// No QDialog, no exec(): the overlay is a widget over the window's content.

#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QWheelEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <string>
#include <tuple>

#include "app.hpp"
#include "main_view_model.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

namespace update {
class UpdateDialogView;
class UpdateSettingsSection;
}  // namespace update

/// The close glyph of a card's head (U+F00D, 15 px, secondary text, ghost style), sending `m`.
void dialog_close_icon(ui::RowButton* b, Message m);

/// A dialog card (dialog_card_style) with head, body and foot sections.
class DialogCard : public ui::Frame {
  Q_OBJECT
 public:
  DialogCard(int width, const QString& name, QWidget* parent = nullptr);
  /// Restyles the card and its sections for the palette in force.
  void restyle();
  QHBoxLayout* head() const { return head_; }
  QVBoxLayout* body() const { return body_; }
  QHBoxLayout* foot() const { return foot_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;  // a press inside never reaches the backdrop
  /// The head row: `icon` (when none, a text named `<prefix>-icon`, kept in `icon_`), the title
  /// `<prefix>-title`, a stretch, and the close icon `<prefix>-close-icon`.
  void add_head(const ui::Dispatch& dispatch, const QString& prefix, QWidget* icon = nullptr);
  ui::Text* icon_ = nullptr;
  ui::Text* title_ = nullptr;
  ui::RowButton* close_icon_ = nullptr;

 private:
  ui::Frame* head_frame_ = nullptr;
  ui::Frame* body_frame_ = nullptr;
  ui::Frame* foot_frame_ = nullptr;
  QHBoxLayout* head_ = nullptr;
  QVBoxLayout* body_ = nullptr;
  QHBoxLayout* foot_ = nullptr;
};

class AboutDialog : public DialogCard {
  Q_OBJECT
 public:
  explicit AboutDialog(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);

 private:
  std::optional<std::pair<bool, bool>> shown_;  // language, dark
  ui::Text* version_;
  ui::Frame* rule_;
  ui::Text* description_;
  std::vector<std::pair<ui::Text*, ui::Text*>> features_;
  ui::RowButton* close_;
};

class SettingsDialog : public DialogCard {
  Q_OBJECT
 public:
  explicit SettingsDialog(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
 private:
  struct Shown {
    bool lang_zh, dark;
    ThemeMode mode;
    std::uint32_t sync;
    bool sync_pending;
    std::optional<std::string> save_error;
    bool operator==(const Shown&) const = default;
  };
  ui::Dispatch dispatch_;
  std::optional<Shown> shown_;
  ui::Text* language_label_;
  ui::PickList* language_;
  ui::Text* theme_label_;
  ui::PickList* theme_;
  ui::Text* sync_label_;
  ui::PickList* sync_;
  ui::Text* hint_;
  ui::Text* save_error_;
  QWidget* update_section_;
  update::UpdateSettingsSection* update_settings_;
  ui::RowButton* close_;
};

class LssDialog : public DialogCard {
  Q_OBJECT
 public:
  explicit LssDialog(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);

 protected:
  /// A press on a section (its label, title or hint) gives the keyboard to that section's field;
  /// anywhere else on the card the card takes it, so that no field keeps keys the user did not
  /// send there.
  void mousePressEvent(QMouseEvent* e) override;

 private:
  struct Section {
    QWidget* box;
    ui::Text* glyph;
    ui::Text* title;
    ui::Text* running;
    ui::Text* label;
    QLineEdit* field;
    ui::RowButton* apply;
    ui::RowButton* stop = nullptr;
    ui::Text* hint;
  };
  Section make_section(const QString& name, bool with_stop);
  void render_section(Section& s, char32_t glyph, const char* title, std::optional<bool> running, const QString& label,
                      const std::string& value, const char* empty_key, std::optional<Message> apply,
                      char32_t apply_glyph, const char* apply_key, theme::Color apply_colour, const char* hint);

  ui::Dispatch dispatch_;
  ui::Text* mode_;
  Section change_, global_, fastscan_;
  QFrame* rule1_;
  QFrame* rule2_;
  ui::Text* log_glyph_;
  ui::Text* log_title_;
  ui::Text* log_running_;
  ui::Frame* log_box_;
  QVBoxLayout* log_lines_;
  ui::Text* log_empty_;
  std::vector<ui::Text*> lines_;
  ui::RowButton* close_;
  view::LssDialogModel model_;
};

/// The question of a close request while a firmware write runs: wait for it, or abort it.
class CloseConfirmDialog : public DialogCard {
  Q_OBJECT
 public:
  explicit CloseConfirmDialog(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);

 private:
  /// language, dark, the writes' end, the drives whose halt is not confirmed
  std::optional<std::tuple<bool, bool, std::optional<std::string>, std::optional<std::string>>> shown_;
  ui::Text* text_;
  ui::RowButton* wait_;
  ui::RowButton* abort_;
};

namespace gateway {
class GatewayDialog;
}

/// The overlay over the window: backdrop and the one dialog in front.
class OverlayHost : public QWidget {
  Q_OBJECT
 public:
  explicit OverlayHost(ui::Dispatch dispatch, QWidget* parent);
  void render(const App& app);
  view::DialogKind shown() const { return shown_; }
  AboutDialog* about() const { return about_; }
  SettingsDialog* settings() const { return settings_; }
  LssDialog* lss() const { return lss_; }
  CloseConfirmDialog* close_confirm() const { return close_confirm_; }
  gateway::GatewayDialog* gateway() const { return gateway_; }
  update::UpdateDialogView* update_dialog() const { return update_; }
  /// Gives the keyboard to the shown dialog: its first input that takes Tab, else the dialog.
  void focus_dialog();
  /// Whether a key event for `w` must be dropped: a dialog is shown and `w` lies behind it.
  bool blocks_keys_for(const QWidget* w) const;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  bool focusNextPrevChild(bool next) override;  // Tab stays inside the dialog
  void mouseReleaseEvent(QMouseEvent* e) override { e_accept(e); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e_accept(e); }
  void wheelEvent(QWheelEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void e_accept(QEvent* e) { e->accept(); }
  QWidget* shown_widget() const;
  /// The shown dialog's widgets that Tab visits, in order.
  QList<QWidget*> tab_stops() const;
  ui::Dispatch dispatch_;
  view::DialogKind shown_ = view::DialogKind::None;
  QPointer<QWidget> return_focus_;  ///< where the keyboard was when the dialog opened
  std::optional<Message> blur_;
  std::optional<bool> dark_;
  AboutDialog* about_;
  SettingsDialog* settings_;
  LssDialog* lss_;
  CloseConfirmDialog* close_confirm_;
  QWidget* gateway_slot_;
  gateway::GatewayDialog* gateway_;
  QWidget* update_slot_;
  update::UpdateDialogView* update_;
};
