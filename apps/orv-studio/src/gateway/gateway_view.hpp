#pragma once
// The gateway firmware dialog's widgets (a 520 px dialog card): versions, package, phase, notice,
// progress and warning while an update runs, Refresh / Check for updates / Upgrade, the status
// line and the last six log lines. render mirrors gateway::view (gateway_view_model.hpp).

#include <optional>

#include "app.hpp"
#include "dialogs_view.hpp"
#include "gateway/gateway_view_model.hpp"

class QProgressBar;

namespace gateway {

class GatewayDialog : public DialogCard {
  Q_OBJECT
 public:
  explicit GatewayDialog(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  QProgressBar* progress_bar() const { return bar_; }

 private:
  std::optional<DialogModel> shown_;
  std::optional<bool> dark_;
  ui::Text* app_version_;
  ui::Text* boot_version_;
  ui::Text* local_;
  ui::Text* phase_;
  ui::Text* notice_;
  ui::Text* done_;
  QWidget* progress_;
  QProgressBar* bar_;
  ui::Text* progress_text_;
  QWidget* warning_;
  ui::Text* warning_glyph_;
  ui::Text* warning_text_;
  ui::RowButton* refresh_;
  ui::RowButton* fetch_;
  ui::RowButton* upgrade_;
  ui::Text* status_;
  ui::Text* log_;
  ui::RowButton* close_;
};

}  // namespace gateway
