#pragma once
// The scope page: control row (Run/Stop, Clear, TPDO log, time window), the plot (or the
// failure text without one) and the status row. Renders the selected node's scope.

#include <QWidget>

#include <cstdint>
#include <optional>

#include "app.hpp"
#include "plot/plot_view.hpp"
#include "scope/scope_page.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

namespace scope {

class Figure;

class ScopeView : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  /// Mirrors the selected node's scope; call after every update while the page shows.
  void render(const App& app);
  plot::PlotView* plot_view() const { return plot_; }

 private:
  ui::Dispatch dispatch_;
  ui::RowButton* run_ = nullptr;
  ui::RowButton* clear_ = nullptr;
  ui::RowButton* log_ = nullptr;
  ui::Text* window_label_ = nullptr;
  ui::PickList* window_ = nullptr;
  plot::PlotView* plot_ = nullptr;
  ui::Text* failed_ = nullptr;
  ui::Text* state_dot_ = nullptr;
  ui::Text* state_text_ = nullptr;
  Figure* channels_ = nullptr;
  Figure* window_text_ = nullptr;
  Figure* fps_ = nullptr;
  Figure* total_ = nullptr;
  /// What the page's texts are made of, compared before any text is made: most renders of a
  /// running scope change its two counts at most, many nothing.
  struct Counts {
    double fps = 0;
    std::uint64_t total = 0;
    bool operator==(const Counts&) const = default;
  };
  struct Inputs {
    bool running = false, can_run = false, logging = false, has_plot = false, lang_zh = false;
    std::uint64_t log_rows = 0;
    std::uint8_t window_index = 0;
    std::optional<long long> quiet_s;
    std::size_t channels = 0;
    double window_s = 0;
    Counts counts;
    bool operator==(const Inputs&) const = default;
  };
  struct Texts {  ///< the inputs held as text, compared where they lie
    std::optional<std::string> log_path, stopped_by;
    std::optional<tpdo_log::TpdoLogger::Failure> failure;
  };
  std::optional<Inputs> inputs_;
  Texts texts_;
  std::optional<ScopePage> shown_;
  std::optional<bool> dark_;
};

}  // namespace scope
