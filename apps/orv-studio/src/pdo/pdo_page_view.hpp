#pragma once
// The RPDO and TPDO pages: the table of the node's PDOs of one kind (row widgets in a scroll
// area, so the mapping editor can open under the selected row), the payload-byte bar of each row
// and the Read, Reset and Write bar.

#include <QAbstractButton>
#include <QComboBox>
#include <QScrollArea>
#include <QLineEdit>
#include <QWidget>

#include <optional>
#include <vector>

#include "app.hpp"
#include "pdo/pdo_page.hpp"
#include "ui/kit.hpp"

namespace pdo {

/// The enable toggle: a painted switch; a click asks for the other state.
class EnableSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit EnableSwitch(QWidget* parent = nullptr);
  void set_on(bool on);
  bool on() const { return on_; }
  QSize sizeHint() const override { return {30, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool on_ = false;
};

/// The eight payload bytes of a PDO, one proportional segment per entry and one for the free bytes.
class FreeBytesBar : public QWidget {
  Q_OBJECT
 public:
  explicit FreeBytesBar(QWidget* parent = nullptr);
  void set_pdo(const data::PdoConfig& pdo);
  const std::vector<BarSegment>& segments() const { return segments_; }
  /// The widget of segment i (it carries the tooltip).
  QWidget* segment(std::size_t i) const { return i < cells_.size() ? cells_[i] : nullptr; }

 protected:
  void resizeEvent(QResizeEvent*) override { layout_segments(); }
  void paintEvent(QPaintEvent*) override;

 private:
  void layout_segments();
  data::PdoConfig pdo_;
  std::string locale_;  ///< the language the segments' texts are in
  std::vector<BarSegment> segments_;
  std::vector<QWidget*> cells_;
};

/// One table row: status, COB-ID, the editable cells and the byte bar.
class PdoRowView : public ui::Frame {
  Q_OBJECT
 public:
  PdoRowView(ui::Dispatch dispatch, data::PdoKind kind, QWidget* parent);
  void render(const App& app, std::size_t pdo);
  FreeBytesBar* bar() const { return bar_; }
  EnableSwitch* toggle() const { return switch_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Cell {
    PdoField field;
    QWidget* box = nullptr;
    ui::Text* label = nullptr;    ///< the COB-ID
    QPushButton* button = nullptr;
    QLineEdit* edit = nullptr;  ///< the edited cell's input
  };
  ui::Dispatch dispatch_;
  std::size_t pdo_ = 0;
  ui::Text* caret_ = nullptr;
  EnableSwitch* switch_ = nullptr;
  ui::Text* pending_ = nullptr;  ///< the mark of a row edited and not written
  std::vector<Cell> cells_;
  FreeBytesBar* bar_ = nullptr;
};

/// The mapping editor under the selected row.
class MappingEditorView : public ui::Frame {
  Q_OBJECT
 public:
  MappingEditorView(ui::Dispatch dispatch, QWidget* parent);
  void render(const App& app, std::size_t pdo);
  /// The searchable box of line k (the add box after the last entry), when it has one.
  QComboBox* box(std::size_t k) const;

 private:
  struct Line {
    QWidget* row = nullptr;
    ui::Text* bytes = nullptr;
    QComboBox* box = nullptr;
    ui::Text* plain = nullptr;
    ui::RowButton* remove = nullptr;
    QStringList labels;
    std::vector<std::size_t> positions;
    bool chosen = false;  ///< a choice was made: the next render resets the box's text
  };
  Line make_line(std::size_t k, bool add);
  void fill(Line& line, const EditorLine& model, const QString& placeholder, bool add);

  ui::Dispatch dispatch_;
  std::size_t pdo_ = 0;
  ui::Text* glyph_ = nullptr;
  ui::Text* title_ = nullptr;
  ui::Text* info_ = nullptr;
  QWidget* lines_box_ = nullptr;
  std::size_t entries_ = 0;  ///< mapping entries shown; box(entries_) is the add box
  std::vector<Line> lines_;  ///< the entries' lines; those from `entries_` on are hidden
  Line add_;                 ///< the add line, always last
};

class PdoPageView : public QWidget {
  Q_OBJECT
 public:
  PdoPageView(ui::Dispatch dispatch, data::PdoKind kind, QWidget* parent = nullptr);
  void render(const App& app);
  PdoRowView* row_for(std::size_t pdo) const;
  MappingEditorView* editor() const { return editor_; }
  ui::RowButton* read_button() const { return read_; }
  ui::RowButton* write_button() const { return write_; }
  QWidget* header() const { return header_; }

 private:
  /// The header's texts in the current language; the byte cells' widths again after a font change.
  void header_texts(bool font_changed);

  ui::Dispatch dispatch_;
  data::PdoKind kind_;
  QScrollArea* scroll_ = nullptr;
  QWidget* header_ = nullptr;
  std::optional<bool> header_dark_;  ///< the theme the header's cells were styled for
  std::vector<std::pair<QLabel*, const char*>> head_cells_;  ///< a header cell and its catalogue key
  std::vector<QLabel*> byte_cells_;
  QWidget* rows_box_ = nullptr;
  std::vector<std::size_t> rows_;  ///< PDO positions of the row widgets
  std::optional<std::size_t> placed_selected_;  ///< the selection the layout order was built for
  std::vector<PdoRowView*> row_views_;
  std::vector<QWidget*> dividers_;
  MappingEditorView* editor_ = nullptr;
  ui::Frame* bar_ = nullptr;
  ui::RowButton* read_ = nullptr;
  ui::RowButton* reset_ = nullptr;
  ui::RowButton* write_ = nullptr;
  ui::Text* hint_ = nullptr;
  QWidget* bar_rule_ = nullptr;
};

}  // namespace pdo
