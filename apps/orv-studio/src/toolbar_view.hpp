#pragma once
// The toolbar: logo, device and bit-rate pickers, refresh, node picker, LSS, the five NMT buttons,
// the top tab bar and the menu. Widgets carry object names ("toolbar-device", "toolbar-nmt-1",
// "menu-settings" …) for the tests and the shell's widget tasks.

#include <QMenu>
#include <QWidget>

#include <array>
#include <optional>

#include "app.hpp"
#include "toolbar/toolbar_model.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

class ToolbarView : public QWidget {
  Q_OBJECT

 public:
  explicit ToolbarView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  /// Brings the widgets in line with the state; touches only what changed.
  void render(const App& app);
  /// Opens the menu below its root button (what a click on the root does).
  void open_menu();
  QMenu* menu() const { return menu_; }

 private:
  struct Shown {
    std::vector<std::pair<std::uint8_t, data::NodeState>> nodes;
    NodeTarget target;
    std::uint32_t bitrate = 0;
    bool bitrate_unknown = false;
    std::vector<std::string> ports;
    PortState port;
    MainTab tab{};
    bool lang_zh = false;
    bool dark = false;
    bool operator==(const Shown&) const = default;
  };

  ui::Dispatch dispatch_;
  std::optional<Shown> shown_;
  ui::Text* device_label_ = nullptr;
  ui::Text* at_label_ = nullptr;
  ui::Text* node_label_ = nullptr;
  ui::PickList* device_ = nullptr;
  ui::PickList* bitrate_ = nullptr;
  ui::IconTextRow* bitrate_box_ = nullptr;
  ui::PickList* node_ = nullptr;
  ui::IconTextRow* node_box_ = nullptr;
  ui::RowButton* refresh_ = nullptr;
  ui::RowButton* lss_ = nullptr;
  std::array<ui::RowButton*, 5> nmt_{};
  std::vector<ui::Frame*> dividers_;
  ui::TabBar* tabs_ = nullptr;
  ui::RowButton* menu_root_ = nullptr;
  QMenu* menu_ = nullptr;
  std::array<ui::RowButton*, 5> menu_rows_{};
  std::vector<PortChoice> port_options_;
  int device_current_ = -1;   ///< the device row render last set
  int bitrate_current_ = -1;  ///< the bit-rate row render last set
  std::vector<NodeChoice> node_options_;
};
