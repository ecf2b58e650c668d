#pragma once
// The drive-maintenance page's widgets: the action bar, the power-off warning, the device card
// with one row widget per device and the log card. render mirrors maint::view (maint_view_model.hpp);
// rows report presses and the pointer entering and leaving as Message::Maint.

#include <QFrame>
#include <QHBoxLayout>
#include <QWidget>

#include <optional>
#include <vector>

#include "app.hpp"
#include "maint/maint_view_model.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace maint {

/// One device row ("maint-row-0x…"): cells with the column weights, settings as choosers when editable.
class DeviceRowWidget : public ui::Frame {
  Q_OBJECT
 public:
  DeviceRowWidget(ui::Dispatch dispatch, std::uint32_t uuid, QWidget* parent);
  void render(const DeviceRow& row);
  ui::PickList* chooser(int setting) const { return settings_[setting].pick; }
  ui::Text* cell(int column) const;
  /// A chooser shows another option than the row last drawn: a user's pick the device has not
  /// confirmed.
  bool chooser_moved() const;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  struct Setting {
    ui::Text* text = nullptr;
    ui::PickList* pick = nullptr;
    std::vector<MaintMessage> messages;
  };
  ui::Dispatch dispatch_;
  std::uint32_t uuid_;
  std::optional<DeviceRow> shown_;
  ui::Text* marker_ = nullptr;
  ui::Text* uuid_text_ = nullptr;
  ui::Text* node_ = nullptr;
  ui::Text* version_ = nullptr;
  ui::Text* product_ = nullptr;
  Setting settings_[3];  // CAN ID, bit rate, protocol
  ui::Text* status_ = nullptr;
};

class MaintView : public QWidget {
  Q_OBJECT
 public:
  explicit MaintView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  DeviceRowWidget* row_widget(std::uint32_t uuid) const;
  ui::RowButton* button(const char* name) const;

 private:
  ui::Dispatch dispatch_;
  std::optional<PageModel> shown_;
  std::optional<bool> dark_;
  std::vector<ui::RowButton*> left_, right_;
  QHBoxLayout* bar_ = nullptr;         ///< the left buttons, then the right ones while they fit
  QHBoxLayout* bar_below_ = nullptr;   ///< the right buttons when the page is too narrow for one row
  bool bar_wide_ = true;
  void arrange_bar(int width);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  ui::Frame* warning_ = nullptr;
  ui::Text* warning_glyph_ = nullptr;
  ui::Text* warning_text_ = nullptr;
  ui::Frame* devices_ = nullptr;
  ui::Text* devices_title_ = nullptr;
  ui::Text* devices_hint_ = nullptr;
  QWidget* table_ = nullptr;
  QWidget* header_row_ = nullptr;
  std::vector<ui::Text*> headers_;
  QScrollArea* rows_scroll_ = nullptr;
  QVBoxLayout* rows_column_ = nullptr;
  std::vector<DeviceRowWidget*> rows_;
  QWidget* empty_ = nullptr;
  ui::Text* empty_title_ = nullptr;
  ui::Text* empty_hint_ = nullptr;
  ui::Frame* log_card_ = nullptr;
  ui::Text* log_title_ = nullptr;
  QScrollArea* log_scroll_ = nullptr;
  bool log_follow_ = true;  ///< the log stands at its end: new lines scroll it along
  ui::Text* log_text_ = nullptr;
};

}  // namespace maint
