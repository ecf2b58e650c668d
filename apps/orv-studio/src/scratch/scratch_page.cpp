#include "scratch/scratch_page.hpp"

#include "scratch/interp/interpreter.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace scratch {

bool sdf_tiles_from_env(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v(*value);
  const auto b = v.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  v = v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "on" || v == "true";
}

// The block page's entry points; the page brings their behaviour.
std::vector<interp::ScratchAction> ScratchPage::update(const ScratchMessage&) { return {}; }
void ScratchPage::save(const std::filesystem::path&) {}
void ScratchPage::load(const std::filesystem::path&) {}
void ScratchPage::set_monitor_node(std::optional<std::uint8_t>) {}
void ScratchPage::refresh_monitor() {}

}  // namespace scratch
