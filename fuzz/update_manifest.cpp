// The self-update's release manifest reader, version order and release choice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv_update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mf = orv_update::manifest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = mf::parse_manifest(text)) {
    for (const auto& r : m->softwares) {
      if (!mf::is_valid_sha256(r.sha256) || mf::classify_kind(r.kind) == mf::PackageKind::Unknown) __builtin_trap();
      if (!mf::is_utf8(mf::quote(r.name))) __builtin_trap();
    }
    auto chosen = mf::select_release(m->softwares, "orv-studio", "linux-x86_64", mf::PackageKind::Unknown, "0.1.2",
                                     std::nullopt);
    if (chosen && !mf::is_newer(chosen->version, "0.1.2")) __builtin_trap();
  }
  // Split the input in two version texts: the order must be a strict one.
  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    const auto a = text.substr(0, cut), b = text.substr(cut + 1);
    if (mf::is_newer(a, b) && mf::is_newer(b, a)) __builtin_trap();
    if (mf::is_newer(a, a)) __builtin_trap();
  }
  return 0;
}
