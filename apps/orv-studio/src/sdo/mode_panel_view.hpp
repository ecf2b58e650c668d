#pragma once
// The operation-mode tab of the sidebar: the mode picker with Update and Halt/Resume, the mode's
// toggles and start button, its parameter rows, and the command card with the live line.

#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QWidget>

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "app.hpp"
#include "sdo/od_rows_view.hpp"
#include "ui/kit.hpp"

namespace sdo {

class ModePanelView : public QWidget {
  Q_OBJECT
 public:
  explicit ModePanelView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  OdRowsList* params() const { return params_; }
  ui::PickList* picker() const { return picker_; }
  /// The button of a drive command.
  ui::RowButton* command_button(drive::Cia402Command c) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void arrange(int width);

  ui::Dispatch dispatch_;
  ui::Frame* header_ = nullptr;
  QGridLayout* head_ = nullptr;
  QGridLayout* live_ = nullptr;
  QWidget* live_status_ = nullptr;
  QGridLayout* grid_ = nullptr;
  bool arranged_ = false;
  /// The font each label was last fixed to its widest text in, and the widest mode name's width.
  std::map<const QLabel*, QFont> fixed_fonts_;
  std::optional<std::pair<QFont, int>> widest_names_;
  bool head_wide_ = true;
  bool live_wide_ = true;
  bool controls_wide_ = true;
  int columns_ = 3;
  ui::PickList* picker_ = nullptr;
  ui::RowButton* update_ = nullptr;
  ui::RowButton* halt_ = nullptr;
  QWidget* controls_ = nullptr;
  QGridLayout* controls_row_ = nullptr;
  QCheckBox* immediately_ = nullptr;
  QCheckBox* relative_ = nullptr;
  QWidget* controls_fill_ = nullptr;
  ui::RowButton* start_ = nullptr;
  QWidget* rule_ = nullptr;
  OdRowsList* params_ = nullptr;
  ui::Text* params_empty_ = nullptr;
  ui::Frame* card_ = nullptr;
  ui::Text* live_glyph_ = nullptr;
  ui::Text* live_text_ = nullptr;
  ui::RowButton* disable_voltage_ = nullptr;
  std::array<ui::RowButton*, 6> commands_{};
  std::vector<data::OperationMode> options_;  ///< the picker's rows as last rendered
  data::OperationMode selected_;
};

}  // namespace sdo
