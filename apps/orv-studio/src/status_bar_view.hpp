#pragma once
// The status bar: the sidebar button and the status line on the left; the TX-FIFO indicator
// (while connected), the theme and language buttons on the right.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app.hpp"
#include "ui/dispatch.hpp"
#include "ui/glyph_button.hpp"

class StatusBarView : public QWidget {
  Q_OBJECT

 public:
  explicit StatusBarView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  /// Brings the widgets in line with the state; touches only what changed.
  void render(const App& app);
  /// Lists the status line's last lines above it.
  void show_history();

  ui::GlyphButton* theme_button() const { return theme_button_; }
  QPushButton* language_button() const { return language_button_; }
  QLabel* status_label() const { return status_; }
  ui::GlyphButton* sidebar_button() const { return sidebar_button_; }
  QPushButton* tx_fifo_button() const { return tx_fifo_; }
  QLabel* tx_fifo_label() const { return tx_fifo_text_; }

 private:
  struct Shown {
    std::string status;
    bool lang_zh = false;
    ThemeMode mode{};
    bool dark = false;
    bool sidebar_hidden = false;
    std::optional<std::pair<int, std::string>> tx_fifo;  ///< level and text; none while disconnected
    std::deque<std::uint16_t> history;
    std::string tx_fifo_tip;
    bool operator==(const Shown&) const = default;
  };

  ui::Dispatch dispatch_;
  QLabel* status_ = nullptr;
  QLabel* separator_left_ = nullptr;
  QLabel* separator_right_ = nullptr;
  ui::GlyphButton* theme_button_ = nullptr;
  ui::GlyphButton* sidebar_button_ = nullptr;
  QPushButton* tx_fifo_ = nullptr;
  QLabel* tx_fifo_glyph_ = nullptr;
  QLabel* tx_fifo_text_ = nullptr;
  class TxFifoChartView* tx_fifo_chart_ = nullptr;
  QLabel* separator_fifo_ = nullptr;
  QPushButton* language_button_ = nullptr;
  /// What the FIFO indicator's texts are made of: while they stay, its texts are not made again.
  struct FifoInputs {
    bool connected = false;
    std::uint16_t last = 0, peak = 0;
    std::uint64_t full_reports = 0;
    std::optional<serial::TxFifoStats::Display> display;
    bool lang_zh = false;
    bool operator==(const FifoInputs&) const = default;
  };
  std::optional<Shown> shown_;
  std::optional<FifoInputs> fifo_inputs_;
  class QMenu* history_ = nullptr;          ///< the last lines, opened by a click on the status line
  std::vector<std::string> history_lines_;
  bool lang_zh_ = false;  // what the language button negates
};
