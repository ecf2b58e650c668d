#pragma once
// The LSS dialog's sessions, their log and the dialog's typed texts: App holds one `LssState`, and
// the LSS control (lss/lss_control.cpp) drives it.

#include <optional>
#include <string>
#include <vector>

#include "lss/lss.hpp"

namespace lss {

struct LssState {
  std::optional<LssBitrateChange> bitrate;
  /// The rate the user chose, until the gateway confirms the switch; the list shows the rate in use.
  std::optional<std::uint32_t> bitrate_wanted;
  std::optional<LssNodeIdChange> node_id;
  std::optional<LssGlobalSwitch> global;  ///< not a busy source
  std::optional<LssFastscan> fastscan;    ///< not a busy source
  std::vector<std::string> log;
  std::string node_id_input;
  std::string fastscan_base_input = "1";
  std::string global_id_input;
};

}  // namespace lss
