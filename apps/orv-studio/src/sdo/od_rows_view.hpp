#pragma once
// The painted rows of the sidebar: a QListView over an item model of section headers, group
// headers and entry rows at their fixed heights (34 and 40 px), drawn by one delegate; no widget
// per row. One line edit, named "sdo-edit-{row}", sits over the value input of the row being
// edited. The object-dictionary tab and the operation-mode panel's parameter list both use it.

#include <QAbstractListModel>
#include <QLineEdit>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"
#include "sdo/sidebar.hpp"
#include "ui/dispatch.hpp"

namespace sdo {

/// The rows of one list; data() is not used: the delegate reads the items and App directly.
class OdRowsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
  }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  /// Replaces the rows (a reset only when they differ); true when they changed.
  bool set_items(const std::vector<OdListItem>& items);
  const OdListItem& item(int row) const { return items_[static_cast<std::size_t>(row)]; }
  const std::vector<OdListItem>& items() const { return items_; }

  const App* app = nullptr;
  RowContext rows;
  std::optional<std::size_t> editor_over;  ///< the entry whose input the line edit covers

 private:
  std::vector<OdListItem> items_;
};

class OdRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  /// The value input's box inside a row's rectangle.
  static QRect input_rect(const QRect& row);
};

/// The list with its editor. `scrolled` makes the scroll report (offset, viewport height).
class OdRowsList : public QListView {
  Q_OBJECT
 public:
  using ScrollMessage = std::function<Message(float offset, float viewport)>;
  OdRowsList(ui::Dispatch dispatch, ScrollMessage scrolled, QWidget* parent = nullptr);
  /// Brings rows, editor and paint in line with the state.
  void render(const App& app, const std::vector<OdListItem>& items);
  OdRowsModel* rows_model() const { return model_; }
  QLineEdit* editor() const { return editor_; }
  /// The rectangle of the row showing entry `position`, empty when not listed.
  QRect entry_rect(std::size_t position) const;
  /// Whether the editor may keep its name while its list is hidden (a hidden tab gives it up).
  void set_active(bool active);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
  bool viewportEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::optional<int> model_row_of(std::size_t position) const;
  void place_editor(std::size_t position);
  void sync_editor();
  void report_scroll();
  void hover(std::optional<std::size_t> row);

  ui::Dispatch dispatch_;
  ScrollMessage scrolled_;
  OdRowsModel* model_ = nullptr;
  QLineEdit* editor_ = nullptr;
  std::optional<std::size_t> editor_row_;  ///< the entry the editor stands over
  std::optional<std::size_t> pressed_input_;  ///< a press that began on a value input
  std::optional<std::size_t> hovered_;  ///< the entry row last reported as entered
  bool active_ = true;
  std::optional<std::pair<float, float>> reported_;
  /// What the rows were last painted from.
  struct Painted {
    bool dark = false;
    std::string locale;
    bool enabled = false;
    std::optional<std::pair<std::uint16_t, std::uint8_t>> polling;
    std::optional<std::size_t> hovered, editing;
    std::set<std::pair<std::uint16_t, std::uint8_t>> received;
    std::map<std::size_t, std::string> buffers;
    std::map<std::size_t, std::string> pending;
    std::map<std::size_t, std::string> not_sent;
    std::vector<data::OdEntry> entries;
  };
  std::optional<Painted> painted_;
  std::optional<bool> editor_dark_;  ///< the theme the editor's sheet was made for
};

}  // namespace sdo
