#pragma once
// The studio's widget kit: styled containers, texts, glyph-and-label buttons (icon_button and
// the dialog buttons), the read-only pick-list look-alike, tab bars, pick lists, the logo and the
// toolbar's tooltips. Every setter compares before it touches the widget, so views can call them
// on every render. Colours come from the caller, who reads theme::palette() at render time.

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <functional>
#include <optional>
#include <vector>

#include "theme/styles.hpp"
#include "ui/dispatch.hpp"

class QHBoxLayout;

namespace ui {

/// A container drawn from a container style record (style sheet; shadow as an effect).
class Frame : public QFrame {
  Q_OBJECT
 public:
  explicit Frame(QWidget* parent = nullptr, const QString& name = {});
  void set_style(const theme::ContainerStyle& s);

 private:
  std::optional<theme::ContainerStyle> shown_;
};

/// A label with a pixel size, an optional font family and a colour.
class Text : public QLabel {
  Q_OBJECT
 public:
  explicit Text(QWidget* parent = nullptr, const QString& name = {});
  void set(const QString& text, float size, const theme::Color& color, const QString& family = {});
  /// Text without a colour of its own (the toolkit's default).
  void set_plain(const QString& text, float size);

 private:
  struct Shown {
    QString text;
    float size = 0;
    std::optional<theme::Color> color;
    QString family;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
};

/// A button holding an optional glyph and a label in a row; sends its message when pressed.
/// Without a message it is disabled: drawn in its disabled status and inert.
class RowButton : public QPushButton {
  Q_OBJECT
 public:
  struct Content {
    std::optional<char32_t> glyph;
    QString glyph_family;
    float glyph_size = 13;
    theme::Color glyph_color;
    QString label;
    float label_size = 13;
    theme::Color label_color;
    int spacing = 5;
    bool operator==(const Content&) const = default;
  };

  explicit RowButton(Dispatch dispatch, QWidget* parent = nullptr, const QString& name = {});
  void set_content(const Content& c);
  /// Padding (vertical, horizontal) and the button style by status.
  /// Padding (vertical, horizontal) and the button style by status; the layout keeps the padding
  /// inside the border.
  void set_look(int pad_v, int pad_h, const std::function<theme::ButtonStyle(theme::ButtonStatus)>& style);
  void set_message(std::optional<Message> m, bool enabled = true);
  QLabel* glyph_label() const { return glyph_; }
  QLabel* text_label() const { return text_; }
  const std::optional<Message>& message() const { return message_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  Dispatch dispatch_;
  std::optional<Message> message_;
  QHBoxLayout* row_ = nullptr;
  QLabel* glyph_ = nullptr;
  QLabel* text_ = nullptr;
  std::optional<Content> content_;
  QString sheet_;
  int pad_v_ = -1, pad_h_ = -1;
};

/// The glyph-and-label button of the dialogs and pages: a glyph of the icon font and a label
/// 6 px apart, padded (pad_v, pad_h), in the standard style of `accent`; inert without a message.
struct GlyphLabelLook {
  char32_t glyph = 0;
  float glyph_size = 13;
  theme::Color glyph_color;
  QString label;
  float label_size = 13;
  theme::Color label_color;
  int pad_v = 6, pad_h = 14;
  theme::Color accent;
};
void glyph_label_button(RowButton& b, const GlyphLabelLook& look, std::optional<Message> message);

/// icon_button: `icon` (a glyph of the icon font) and `label` tinted by `color` when enabled and
/// faint otherwise, in an outline button of the palette's neutral colour. Inert without a message
/// and when not enabled.
void icon_button(RowButton& b, std::optional<char32_t> icon, const QString& label, const theme::Color& color,
                 bool enabled, std::optional<Message> message, int pad_v, int pad_h, float size);

/// ghost_glyph_button: a lone glyph of the icon font in secondary text, ghost style (a card's close
/// cross, a field's clear button), sending `message`.
void ghost_glyph_button(RowButton& b, char32_t glyph, float size, Message message);

/// icon_text_row: a read-only look-alike of a closed pick list (label and caret in a keycap box).
class IconTextRow : public Frame {
  Q_OBJECT
 public:
  explicit IconTextRow(QWidget* parent = nullptr, const QString& name = {});
  /// `fill`: the caret sits at the right end of the whole width; else 10 px after the label.
  void set(const QString& label, bool fill = false);
  QLabel* label() const { return label_; }

 private:
  Text* label_ = nullptr;
  Text* caret_ = nullptr;
  QHBoxLayout* row_ = nullptr;
  std::optional<bool> fill_;
};

/// The logo's SVG document (kept in the program, handed to the renderer from memory).
const QByteArray& logo_svg_document();
/// The logo's height at `width`, by the drawing's aspect ratio.
float logo_height(float width);
/// The logo rendered into an image of `width` (transparent around the stroke).
QImage logo_image(float width);
/// logo_svg: the logo at a fixed width, its height following the aspect ratio.
QWidget* logo_svg(float width, QWidget* parent = nullptr);

/// A tab bar in main_tab_style or page_tab_style; tabs paint their status colours by hand.
class TabBar : public QWidget {
  Q_OBJECT
 public:
  enum class Look { Main, Page };
  struct Tab {
    int id = 0;
    char32_t glyph = 0;
    QString text;
    bool operator==(const Tab&) const = default;
  };
  TabBar(Look look, int pad_v, int pad_h, std::function<void(int)> chosen, QWidget* parent = nullptr,
         const QString& name = {});
  /// The selected tab is the one with `selected` as id, else the first.
  /// `others[i]`: tab i's texts in the other languages, so that it is as wide as the widest.
  void set_tabs(const std::vector<Tab>& tabs, int selected, const std::vector<QStringList>& others = {});
  QAbstractButton* tab(int id) const;
  int selected_id() const { return selected_; }

 private:
  Look look_;
  int pad_v_, pad_h_;
  std::function<void(int)> chosen_;
  std::vector<Tab> tabs_;
  std::vector<QStringList> others_;
  std::vector<QAbstractButton*> buttons_;
  int selected_ = -1;
};

/// A pick list in the toolkit's look. `activated` (user only) reports the chosen row.
class PickList : public QComboBox {
  Q_OBJECT
 public:
  explicit PickList(std::function<void(int)> chosen, QWidget* parent = nullptr, const QString& name = {});
  /// Options, the selected row (-1: none, the placeholder shows), text size and padding.
  void set(const QStringList& options, int current, const QString& placeholder = {});
  /// Opens the list below the box (above it when the screen has more room there), inside the screen.
  void showPopup() override;

 private:
  QStringList options_;
};

/// toolbar::with_tooltip's look: `tip` shows below `w` after the pointer rests 350 ms on it, 2 px
/// away, padding 5, inside the window, in tooltip_style. Call again to change the text.
void with_tooltip(QWidget* w, const QString& tip);
/// The tip text set for `w` ("" without one).
QString tooltip_text(const QWidget* w);

/// Shows the widgets of `shown` where their flag is set and hides the others, hiding first: Qt lays
/// a widget's parent out the moment a child is shown, and a window whose two alternatives were
/// briefly both visible has grown to hold them both and stays that wide.
void set_visible(std::initializer_list<std::pair<QWidget*, bool>> shown);

/// Shows page `index` of `stack`, which then asks only for that page's size: a stack counts every
/// page's minimum, so a wide page left behind would keep a narrow one's window wide.
void show_page(QStackedWidget& stack, int index);

}  // namespace ui
