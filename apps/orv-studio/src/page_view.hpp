#pragma once
// The page frame: the header card (icon, title, subtitle and the drive tab bar or the block
// page's toolbar) above a stack of page contents, one per page. The page issues put their views
// into the slots ("page-scope", "page-tpdo", "page-rpdo", "page-calib", "page-scratch",
// "page-maint"); the block page's toolbar goes into "page-scratch-toolbar".

#include <QStackedWidget>
#include <QWidget>

#include <optional>

#include "app.hpp"
#include "calib/calib_page_view.hpp"
#include "main_view_model.hpp"
#include "maint/maint_view.hpp"
#include "scope/scope_view.hpp"
#include "pdo/pdo_page_view.hpp"
#include "ui/dispatch.hpp"
#include "ui/kit.hpp"

class PageView : public QWidget {
  Q_OBJECT

 public:
  enum class Slot : int { Rpdo = 0, Tpdo = 1, Calib = 2, Scope = 3, Scratch = 4, Maint = 5 };
  explicit PageView(ui::Dispatch dispatch, QWidget* parent = nullptr);
  void render(const App& app);
  /// The scope page alone, while it shows.
  void render_scope(const App& app);
  /// The content slot of a page (an empty widget with a vertical layout).
  QWidget* slot(Slot s) const;
  Slot shown_slot() const { return static_cast<Slot>(stack_->currentIndex()); }
  ui::TabBar* drive_tabs() const { return drive_tabs_; }
  QWidget* scratch_toolbar() const { return scratch_toolbar_; }
  scope::ScopeView* scope_view() const { return scope_view_; }
  pdo::PdoPageView* pdo_page(data::PdoKind kind) const { return kind == data::PdoKind::RPDO ? rpdo_ : tpdo_; }
  calib::CalibPageView* calib_page() const { return calib_; }
  maint::MaintView* maint_view() const { return maint_view_; }

 private:
  struct Shown {
    MainTab tab{};
    DrivePage page{};
    bool lang_zh = false;
    bool dark = false;
    bool operator==(const Shown&) const = default;
  };
  ui::Dispatch dispatch_;
  std::optional<Shown> shown_;
  ui::Frame* header_ = nullptr;
  ui::Text* icon_ = nullptr;
  ui::Text* title_ = nullptr;
  ui::Text* subtitle_ = nullptr;
  ui::TabBar* drive_tabs_ = nullptr;
  QWidget* scratch_toolbar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  scope::ScopeView* scope_view_ = nullptr;
  pdo::PdoPageView* rpdo_ = nullptr;
  pdo::PdoPageView* tpdo_ = nullptr;
  calib::CalibPageView* calib_ = nullptr;
  maint::MaintView* maint_view_ = nullptr;
};
