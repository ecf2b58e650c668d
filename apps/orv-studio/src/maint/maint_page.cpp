#include "maint/maint_page.hpp"

#include "orv_common/i18n.hpp"

namespace maint {

MaintPage MaintPage::create() {
  MaintPage p;
  p.log.push_back(tr("log.ready"));
  return p;
}

// The maintenance page's entry points; it brings their behaviour.
void MaintPage::update(const MaintMessage&) {}
void MaintPage::poll_events() {}

}  // namespace maint
