#include "scope/scope.hpp"

#include "orv_common/i18n.hpp"

namespace scope {

Scope Scope::create() {
  Scope s;
  s.relabel_axes();
  return s;
}

void Scope::relabel_axes() {
  x_title = tr("scope.x_label");
  y_title = tr("scope.y_label");
}

}  // namespace scope
