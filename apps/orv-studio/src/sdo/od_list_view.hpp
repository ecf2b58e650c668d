#pragma once
// The object-dictionary tab of the sidebar: the EDS picker bar, the sectioned list ("sdo-od-list")
// with the pinned section header over its top edge, and the filter bar.

#include <QLineEdit>
#include <QWidget>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "sdo/od_rows_view.hpp"
#include "ui/kit.hpp"

namespace sdo {

/// A hover-reporting press area painted by hand (the EDS picker and the pinned header).
class PressArea : public QWidget {
  Q_OBJECT
 public:
  PressArea(ui::Dispatch dispatch, QWidget* parent, const QString& name);
  /// The messages of a press and of the pointer entering and leaving.
  void set_messages(std::optional<Message> press, std::optional<Message> enter, std::optional<Message> leave);
  std::function<void(QPainter&, const QRect&)> paint;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  ui::Dispatch dispatch_;
  std::optional<Message> press_, enter_, leave_;
};

class OdListView : public QWidget {
  Q_OBJECT
 public:
  explicit OdListView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  OdRowsList* list() const { return list_; }
  QLineEdit* filter() const { return filter_; }
  PressArea* pinned_header() const { return pinned_; }
  QWidget* empty_text() const { return empty_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place_overlays();

  ui::Dispatch dispatch_;
  ui::Frame* picker_bar_ = nullptr;
  PressArea* picker_ = nullptr;
  QWidget* dividers_[2] = {};
  QWidget* list_area_ = nullptr;
  OdRowsList* list_ = nullptr;
  PressArea* pinned_ = nullptr;
  ui::Text* empty_ = nullptr;
  ui::Frame* filter_bar_ = nullptr;
  ui::Text* filter_glyph_ = nullptr;
  QLineEdit* filter_ = nullptr;
  ui::RowButton* clear_ = nullptr;

  // What the hand-painted parts show.
  std::string eds_name_;
  bool picker_hovered_ = false;
  std::optional<std::uint8_t> pinned_section_;
  bool pinned_collapsed_ = false;
  bool pinned_hovered_ = false;
  bool painted_dark_ = false;
  std::string painted_locale_;

  // The rows and what they were built from: the Tick renders every 50 ms, the list changes seldom.
  struct ListInputs {
    std::vector<data::OdEntry> entries;
    std::string filter;
    std::set<std::uint16_t> expanded;
    std::array<bool, 3> collapsed{};
    bool operator==(const ListInputs&) const = default;
  };
  std::optional<ListInputs> list_inputs_;
  SectionRows sections_;
  std::vector<OdListItem> items_;
  /// The widths the picker and the overlays were last laid out for.
  std::optional<std::pair<QString, int>> picker_laid_out_;
  std::optional<std::pair<int, int>> overlays_laid_out_;
};

}  // namespace sdo
