#pragma once
// The sidebar: a tab bar (Object Dictionary, Operation Mode) over the two tabs' views.

#include <QAbstractButton>
#include <QStackedWidget>
#include <QWidget>

#include <array>

#include "app.hpp"
#include "sdo/mode_panel_view.hpp"
#include "sdo/od_list_view.hpp"

namespace sdo {

class SidebarView : public QWidget {
  Q_OBJECT
 public:
  explicit SidebarView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  OdListView* od_tab() const { return od_; }
  ModePanelView* mode_tab() const { return mode_; }
  QAbstractButton* tab(int id) const { return tabs_[static_cast<std::size_t>(id)]; }

 private:
  ui::Dispatch dispatch_;
  std::array<QAbstractButton*, 2> tabs_{};
  QStackedWidget* stack_ = nullptr;
  OdListView* od_ = nullptr;
  ModePanelView* mode_ = nullptr;
};

}  // namespace sdo
