/*
 * Builds a header card above a stack of page widgets and keeps both in step with the app state.
 * The constructor creates the page views once and puts them into their slots. Each render call
 * then updates the view that is showing, but rebuilds the header and switches the stack only when
 * the tab, drive page, language or theme differs from the combination kept in shown_. The
 * scope-only refresh reads that same shown_, so it depends on an earlier full render. A click on a
 * drive tab changes nothing here directly: it leaves as a message through dispatch_.
 */
#include "page_view.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/style.hpp"
#include "view_mappings.hpp"

namespace {
// The order must match PageView::Slot, because the names become stack pages in this order and
// slot() uses the enum value as the index: "page-scope" is entry 3, as is Slot::Scope.
const char* const kSlotNames[] = {"page-rpdo", "page-tpdo", "page-calib", "page-scope", "page-scratch", "page-maint"};
}  // namespace

// The argument is moved into the member, so the body has to pass on dispatch_; the parameter is
// empty by then.
PageView::PageView(ui::Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("page-frame");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new ui::Frame(this, "page-header");
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(6);
  icon_ = new ui::Text(header_, "page-icon");
  title_ = new ui::Text(header_, "page-title");
  subtitle_ = new ui::Text(header_, "page-subtitle");
  title_row->addWidget(icon_, 0, Qt::AlignVCenter);
  title_row->addWidget(title_, 0, Qt::AlignVCenter);
  title_row->addStretch(1);
  titles->addLayout(title_row);
  titles->addWidget(subtitle_);
  row->addLayout(titles);
  row->addStretch(1);
  drive_tabs_ = new ui::TabBar(ui::TabBar::Look::Page, 5, 14,
                               [this](int id) { dispatch_(mapping::drive_tab_chosen(static_cast<DrivePage>(id))); },
                               header_, "drive-tabs");
  scratch_toolbar_ = new QWidget(header_);
  scratch_toolbar_->setObjectName("page-scratch-toolbar");
  // A layout constructed with a widget installs itself there, so layout() on the next line returns
  // it.
  new QHBoxLayout(scratch_toolbar_);
  scratch_toolbar_->layout()->setContentsMargins(0, 0, 0, 0);
  row->addWidget(drive_tabs_, 0, Qt::AlignVCenter);
  row->addWidget(scratch_toolbar_, 0, Qt::AlignVCenter);
  column->addWidget(header_);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName("page-stack");
  for (const char* name : kSlotNames) {
    auto* page = new QWidget(stack_);
    page->setObjectName(QString::fromLatin1(name));
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(page);
  }
  column->addWidget(stack_, 1);
  // The views can be created only after the loop above has filled the stack, since slot() returns
  // null for an index that has no page yet. The scratch slot stays empty here.
  scope_view_ = new scope::ScopeView(dispatch_, slot(Slot::Scope));
  slot(Slot::Scope)->layout()->addWidget(scope_view_);
  rpdo_ = new pdo::PdoPageView(dispatch_, data::PdoKind::RPDO, slot(Slot::Rpdo));
  tpdo_ = new pdo::PdoPageView(dispatch_, data::PdoKind::TPDO, slot(Slot::Tpdo));
  slot(Slot::Rpdo)->layout()->addWidget(rpdo_);
  slot(Slot::Tpdo)->layout()->addWidget(tpdo_);
  calib_ = new calib::CalibPageView(dispatch_, slot(Slot::Calib));
  slot(Slot::Calib)->layout()->addWidget(calib_);
  maint_view_ = new maint::MaintView(dispatch_, slot(Slot::Maint));
  slot(Slot::Maint)->layout()->addWidget(maint_view_);
}

QWidget* PageView::slot(Slot s) const { return stack_->widget(static_cast<int>(s)); }

void PageView::render_scope(const App& app) {
  // Whether the page shows is the last whole render's: a scope refresh switches no page.
  if (shown_ && shown_->tab == MainTab::Control && shown_->page == DrivePage::Scope) scope_view_->render(app);
}

void PageView::render(const App& app) {
  // The shown drive page follows the state on every render; the header only when it changes.
  if (app.shell.top_page == MainTab::Control && app.shell.drive_page == DrivePage::Rpdo) rpdo_->render(app);
  if (app.shell.top_page == MainTab::Control && app.shell.drive_page == DrivePage::Tpdo) tpdo_->render(app);
  if (app.shell.top_page == MainTab::Control && app.shell.drive_page == DrivePage::Calib) calib_->render(app);
  // Language and theme belong to the key because the header's texts and colours depend on them,
  // even when the page stays the same.
  const Shown now{app.shell.top_page, app.shell.drive_page, app.shell.lang_zh, theme::is_dark_theme()};
  if (now.tab == MainTab::Control && now.page == DrivePage::Scope) scope_view_->render(app);
  if (now.tab == MainTab::Maint) maint_view_->render(app);
  // Before the first render shown_ is empty and equals no value, so the header is always built
  // once. The views are rendered above this return, or their contents would stop following the
  // state while the page stays the same.
  if (shown_ == now) return;
  const auto& p = theme::palette();
  const auto h = view::page_header(app.shell.top_page, app.shell.drive_page);
  header_->set_style(theme::page_header_style(p));
  icon_->set(ui::glyph_text(h.glyph), 14, p.text_muted, ui::awesome_family());
  title_->set(QString::fromStdString(h.title), 14, p.text);
  subtitle_->set(QString::fromStdString(h.subtitle), 11, p.text_muted);

  std::vector<ui::TabBar::Tab> tabs;
  for (const auto& t : view::drive_tabs()) tabs.push_back({t.id, t.glyph, QString::fromStdString(t.text)});
  drive_tabs_->set_tabs(tabs, static_cast<int>(app.shell.drive_page));
  drive_tabs_->update();
  // Both are hidden when the page header asks for neither.
  ui::set_visible({{drive_tabs_, h.right == view::PageHeader::Right::DriveTabs},
                   {scratch_toolbar_, h.right == view::PageHeader::Right::ScratchToolbar}});

  Slot s = Slot::Scope;
  switch (app.shell.top_page) {
    case MainTab::Scratch: s = Slot::Scratch; break;
    case MainTab::Maint: s = Slot::Maint; break;
    // The cast goes straight from drive page to slot, so each DrivePage value must equal the Slot
    // value of the same page; renumbering one enum alone would show the wrong page.
    case MainTab::Control: s = static_cast<Slot>(static_cast<int>(app.shell.drive_page)); break;
  }
  ui::show_page(*stack_, static_cast<int>(s));
  shown_ = now;
}
