/*
 * Collects the EDS files of up to two folders into one list sorted by file name, and finds entries
 * by device identity or by name. The user folder is scanned first and both scans share one set of
 * seen names, so a user file hides a resource file of the same name. Unusable files are skipped
 * with a warning and do not stop the load.
 */
#include "eds/library.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "data/text.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"

namespace eds {

namespace fs = std::filesystem;

namespace {

bool has_eds_extension(const fs::path& p) { return data::text::ascii_lower(p.extension().string()) == ".eds"; }

}  // namespace

// The first match in list order wins. The pointer refers into entries and dies when that vector is
// changed.
const EdsLibraryEntry* EdsLibrary::match_identity(std::uint32_t vendor, std::uint32_t product) const {
  // A device that reports no product (common on generic nodes) is none of the files: its own
  // dictionary stays.
  if (product == 0) return nullptr;
  for (const auto& e : entries) {
    const bool product_ok = e.identity.product == 0 || e.identity.product == product;
    // A vendor of 0 on either side counts as unknown and matches anything.
    const bool vendor_ok = e.identity.vendor == 0 || vendor == 0 || e.identity.vendor == vendor;
    if (product_ok && vendor_ok) return &e;
  }
  return nullptr;
}

const EdsLibraryEntry* EdsLibrary::find_file(std::string_view file_name) const {
  for (const auto& e : entries) {
    if (e.file_name == file_name) return &e;
  }
  return nullptr;
}

void scan_eds_library(const fs::path& folder, std::set<std::string>& seen, std::vector<EdsLibraryEntry>& entries,
                      std::ostream& warnings) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is absent or cannot be opened adds nothing and gives no warning.
  if (ec) return;
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure midway ends the listing but keeps the paths already found.
    if (ec) break;
    const fs::path& p = it->path();
    if (has_eds_extension(p)) paths.push_back(p);
  }
  // Directory order is unspecified; sorting makes the order of warnings and entries repeatable.
  std::sort(paths.begin(), paths.end());

  for (const fs::path& p : paths) {
    std::string name = data::text::utf8_lossy(p.filename().string());
    const std::string shown = data::text::utf8_lossy(p.string());
    // The name is claimed before parsing, so even a broken user file hides its namesake in the
    // resource folder.
    if (!seen.insert(name).second) continue;
    auto parsed = parse_eds(p);
    if (!parsed) {
      warnings << tr("eds.library_skip", {{"path", shown}, {"err", parsed.error().to_string()}}) << "\n";
      continue;
    }
    const EdsIdentity identity = eds_identity(*parsed);
    if (identity.product == 0) {
      warnings << tr("eds.library_skip_no_product", {{"path", shown}}) << "\n";
      continue;
    }
    // A file cut short is taken for what it holds, and said as a load through the picker says it.
    if (const auto gaps = describe_gaps(*parsed))
      warnings << tr("eds.library_partial", {{"path", shown}, {"missing", *gaps}}) << "\n";
    entries.push_back(EdsLibraryEntry{.path = p, .file_name = std::move(name), .eds = std::move(*parsed),
                                      .identity = identity});
  }
}

EdsLibrary load_eds_library(const std::optional<fs::path>& user_dir, const std::optional<fs::path>& resource_dir,
                            std::ostream& warnings) {
  EdsLibrary lib;
  std::set<std::string> seen;
  if (user_dir) scan_eds_library(*user_dir, seen, lib.entries, warnings);
  if (resource_dir) scan_eds_library(*resource_dir, seen, lib.entries, warnings);
  std::stable_sort(lib.entries.begin(), lib.entries.end(),
                   [](const EdsLibraryEntry& a, const EdsLibraryEntry& b) { return a.file_name < b.file_name; });
  return lib;
}

EdsLibrary load_eds_library() {
  return load_eds_library(orv_common::paths::eds_dir(), orv_common::paths::resource_dir(), std::cerr);
}

}  // namespace eds
