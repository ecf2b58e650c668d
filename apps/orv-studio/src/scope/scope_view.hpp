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
  std::optional<ScopePage> shown_;
  std::optional<bool> dark_;
};

}  // namespace scope
