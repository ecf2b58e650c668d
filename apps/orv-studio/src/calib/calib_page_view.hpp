#pragma once
// The calibration page: the control panel (sub-mode pick list, seven buttons, phase badge), the
// sub-mode tiles and the three result cards.

#include <QWidget>

#include <array>
#include <vector>

#include "app.hpp"
#include "calib/calib_page.hpp"
#include "ui/kit.hpp"

namespace calib {

class CalibPageView : public QWidget {
  Q_OBJECT
 public:
  explicit CalibPageView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  ui::PickList* picker() const { return picker_; }
  ui::RowButton* button(CalibAction a) const;
  /// The value label of row `row` of card `card` (0 motor, 1 sensor, 2 phase).
  QLabel* value_label(std::size_t card, std::size_t row) const;
  QWidget* result_row(std::size_t card, std::size_t row) const;
  QLabel* badge_label() const { return badge_text_; }
  std::size_t tile_count() const;

 private:
  struct Row {
    ui::Frame* box = nullptr;
    ui::Text* object = nullptr;
    ui::Text* label = nullptr;
    ui::Text* value = nullptr;
    ui::Text* unit = nullptr;
  };
  struct Tile {
    ui::Frame* box = nullptr;
    ui::Text* glyph = nullptr;
    ui::Text* label = nullptr;
  };
  ui::Dispatch dispatch_;
  ui::Frame* panel_ = nullptr;
  ui::PickList* picker_ = nullptr;
  std::vector<CalibSubmode> options_;
  std::array<ui::RowButton*, 7> buttons_{};
  ui::Frame* badge_ = nullptr;
  ui::Text* badge_glyph_ = nullptr;
  ui::Text* badge_text_ = nullptr;
  std::vector<ui::Frame*> cards_;
  std::vector<std::pair<ui::Text*, ui::Text*>> card_heads_;  ///< glyph, title
  QWidget* tiles_box_ = nullptr;
  std::vector<Tile> tiles_;
  std::array<std::vector<Row>, 3> rows_;
};

}  // namespace calib
