/*
 * Fetches a firmware catalogue, local or over https, and stores the packages it lists in the
 * firmware folder. The catalogue text is parsed and checked as a whole before the first package is
 * requested, so one malformed entry refuses it all. After that each entry stands alone: it is
 * skipped when a usable local package is as new, otherwise read, verified in memory and stored
 * under a normalized name. A failing entry is noted in the report and the loop goes on. Addresses
 * pass through redact_url before they reach messages, the log or the report.
 */
#include "orv_maintain/remote.hpp"
#include "orv_common/paths.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include <canopen_gateway_sdk/firmware_image.hpp>

#include "firmware_text.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_common/file_read.hpp"
#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/terminal_text.hpp"

namespace orv_maintain::remote {

using firmware::Firmware;
using firmware::FirmwareLoader;
using json = nlohmann::json;
using orv_common::Error;
using orv_common::fail;
using orv_common::Result;

namespace {

const std::string kLogTarget = "orv_maintain::remote";

/// Finds keys of the manifest's own tables written twice in one object (the DOM keeps only the last).
class DuplicateKeys {
 public:
  /// A catalogue nests a few levels: what lies deeper is discarded unbuilt, and the catalogue refused.
  static constexpr int kMaxDepth = 32;

  // Called by the JSON parser for each event. Returning false makes the parser discard that
  // element; too_deep_ then stays set, so read_manifest can refuse the document although the parse
  // itself succeeded.
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    switch (event) {
      // The outermost object is the manifest, and an object directly inside the firmware list is
      // an entry. Anything else is Other, whose keys may repeat without complaint.
      case json::parse_event_t::object_start: {
        Role role = Role::Other;
        if (frames_.empty())
          role = Role::Manifest;
        else if (frames_.back().role == Role::FirmwareList)
          role = Role::Entry;
        frames_.push_back({role, {}, {}});
        break;
      }
      case json::parse_event_t::array_start: {
        Role role = Role::Other;
        // Relies on the key event having stored the name just before its array opens. A
        // "firmwares" array nested elsewhere does not count, because its parent is not the
        // manifest.
        if (!frames_.empty() && frames_.back().role == Role::Manifest && frames_.back().key == "firmwares")
          role = Role::FirmwareList;
        frames_.push_back({role, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        // A key comes only inside an object, whose start has already pushed a frame, so back() has
        // an element here.
        auto& f = frames_.back();
        f.key = parsed.get<std::string>();
        static const std::set<std::string> manifest_keys{"version", "firmwares"};
        static const std::set<std::string> entry_keys{"product", "version", "url", "sha256", "date", "changelog"};
        const bool tracked = (f.role == Role::Manifest && manifest_keys.contains(f.key)) ||
                             (f.role == Role::Entry && entry_keys.contains(f.key));
        // Only the first repeated key is kept for the message. The set belongs to the frame, so
        // two entries may each have a "url", but one entry may not have two.
        if (tracked && !f.seen.insert(f.key).second && duplicate_.empty()) duplicate_ = f.key;
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }
  const std::string& duplicate() const { return duplicate_; }
  bool too_deep() const { return too_deep_; }

 private:
  enum class Role { Other, Manifest, FirmwareList, Entry };
  // One open object or array: its role, the key read last, and the tracked keys seen so far.
  struct Frame {
    Role role;
    std::string key;
    std::set<std::string> seen;
  };
  std::vector<Frame> frames_;
  std::string duplicate_;
  bool too_deep_ = false;
};

// A null value counts as a wrong type here, unlike in optional_string. The index is the entry's
// zero-based place in the list, so the third entry is reported as firmwares[2].
Result<std::string> required_string(const json& obj, const char* key, std::size_t index) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("firmwares[{}]: missing \"{}\"", index, key));
  if (!it->is_string()) return fail(fmt::format("firmwares[{}].{}: expected a string", index, key));
  return it->get<std::string>();
}

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, not an absence.
Result<std::optional<std::string>> optional_string(const json& obj, const char* key, std::size_t index) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("firmwares[{}].{}: expected a string or null", index, key));
  return std::optional<std::string>(it->get<std::string>());
}

// Checks the structure and the types only; parse_manifest judges what the strings contain.
Result<RemoteManifest> read_manifest(std::string_view text) {
  DuplicateKeys dup;
  json doc;
  try {
    // The parser takes its callback by value. std::ref makes it work on this dup, whose findings
    // are read below; a copy would take them with it.
    doc = json::parse(text.begin(), text.end(), std::ref(dup));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // These two come before any look at doc, which by now lacks the discarded parts and holds just
  // the last value of a repeated key.
  if (dup.too_deep()) return fail(tr("maint.err.manifest_too_deep", {{"n", std::to_string(DuplicateKeys::kMaxDepth)}}));
  if (!dup.duplicate().empty()) return fail(fmt::format("duplicate key \"{}\"", dup.duplicate()));
  if (!doc.is_object()) return fail("the manifest is not a JSON object");
  // Without the list the fetch would end "downloaded 0, skipped 0, failed 0" as if all were well.
  if (!doc.contains("firmwares")) return fail(tr("maint.err.manifest_no_firmwares"));

  RemoteManifest m;
  if (const auto it = doc.find("version"); it != doc.end()) {
    // "-0" reads as a signed zero and still counts as a non-negative integer.
    const bool non_negative = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() == 0);
    // The sign test must come first, since reading a negative number as unsigned would wrap it.
    // 4294967295 is accepted, 4294967296 is refused, and so is a fraction such as 1.0.
    if (!non_negative || it->get<std::uint64_t>() > 0xFFFFFFFFull)
      return fail("version: expected an unsigned 32-bit integer");
    m.version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (const auto it = doc.find("firmwares"); it != doc.end()) {
    if (!it->is_array()) return fail("firmwares: expected an array");
    // The first bad entry ends the whole read, so the caller never gets a shortened list.
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      if (!e.is_object()) return fail(fmt::format("firmwares[{}]: expected an object", i));
      RemoteFirmware f;
      auto product = required_string(e, "product", i);
      if (!product) return fail(std::move(product.error()));
      auto version = required_string(e, "version", i);
      if (!version) return fail(std::move(version.error()));
      auto url = required_string(e, "url", i);
      if (!url) return fail(std::move(url.error()));
      auto sha = optional_string(e, "sha256", i);
      if (!sha) return fail(std::move(sha.error()));
      auto date = optional_string(e, "date", i);
      if (!date) return fail(std::move(date.error()));
      auto changelog = optional_string(e, "changelog", i);
      if (!changelog) return fail(std::move(changelog.error()));
      f.product = std::move(*product);
      f.version = std::move(*version);
      f.url = std::move(*url);
      f.sha256 = std::move(*sha);
      f.date = std::move(*date);
      f.changelog = std::move(*changelog);
      m.firmwares.push_back(std::move(f));
    }
  }
  return m;
}

// Accepts both letter cases, which is why the digest is later compared with iequals.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The digest as lower-case hex. The two-digit format keeps leading zeros: byte 5 becomes "05", so
// 32 bytes give 64 characters.
std::string sha256_hex(const Bytes& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The gateway's own package: the studio's gateway dialog offers only an image that passes the gateway's
// image check, so one stored without passing it would never be offered, yet count as the local version.
constexpr std::uint32_t kGatewayProduct = 0x4247;

// Products other than the gateway pass without the image check. It is asked twice: whether a local
// package may count as the current version, and whether a new one may be stored.
bool usable_locally(const Firmware& fw) {
  return fw.info.product != kGatewayProduct || canopen_gateway_sdk::parse_firmware_image(fw.data).has_value();
}

// Images flashed into hardware come over https only: over plain http anyone on the way could swap
// the manifest and its digests together, as the self-update's rule says for its own packages.
bool is_https(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

// The address is redacted because the message may be shown or logged.
std::string http_refused(std::string_view url) {
  return tr("maint.err.https_only", {{"url", redact_url(url)}});
}

// A catalogue or package on this machine: a path, or a file:// address (on this host, with %XX
// escapes). Anything with another scheme is remote.
std::optional<std::filesystem::path> local_path(std::string_view address) {
  if (address.size() >= 7 && iequals(address.substr(0, 7), "file://")) return orv_common::paths::file_url_path(address);
  // "scheme:" first: a remote address (http, ftp, …).
  const auto colon = address.find(':');
  // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".".
  const auto is_scheme = [](char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) || (!first && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
  };
  // With a colon in its name, "a:b.zip" reads as scheme "a" and is not a path, while "./a:b.zip"
  // is one, as "." cannot start a scheme.
  if (colon != std::string_view::npos && colon > 0 && is_scheme(address[0], true) &&
      std::all_of(address.begin() + 1, address.begin() + static_cast<std::ptrdiff_t>(colon),
                  [&](char c) { return is_scheme(c, false); }))
    return std::nullopt;
  if (address.empty()) return std::nullopt;
  return std::filesystem::path(address);
}

// Reads at most max_bytes, so a local file obeys the same size limit as a download.
Result<Bytes> read_local(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto text = orv_common::files::read_regular_file(path, static_cast<std::size_t>(max_bytes));
  if (!text) return fail(Error(text.error().text).context(tr("maint.err.read_local", {{"path", path.string()}})));
  return Bytes(text->begin(), text->end());
}

/// One entry, steps from the download to the rename. Returns the outermost message on failure.
/// `catalogue_dir`: the folder of a local catalogue, whose entries may be local too (relative to
/// it); none for a remote one, whose entries come over https only.
Result<void> fetch_entry(const RemoteFirmware& entry, std::uint32_t product, const std::string& version,
                         const std::string& address, const std::filesystem::path& dir,
                         const std::optional<std::filesystem::path>& catalogue_dir, const FetchOptions& options) {
  // For messages only; the request itself uses the full address.
  const std::string shown = redact_url(address);
  // An entry without a digest leaves this empty, and the comparison below is then skipped.
  const auto sha = entry.sha256 ? std::string(firmware::detail::trim(*entry.sha256)) : std::string();
  auto file = local_path(address);
  // With a catalogue in /srv/cat, "fw/a.zip" means /srv/cat/fw/a.zip, whatever the working
  // directory is.
  if (file && catalogue_dir && file->is_relative()) file = *catalogue_dir / *file;
  // Two cases are refused: a local path named by a remote catalogue, and a remote address that is
  // not https. A local catalogue may still list https addresses.
  if ((file && !catalogue_dir) || (!file && !is_https(address))) return fail(http_refused(address));

  auto bytes = file ? read_local(*file, options.http.max_body) : http_get_bytes(address, options.http);
  if (!bytes) return fail(std::move(bytes.error()).context(tr("maint.err.download", {{"url", shown}})));

  // Compared over the bytes as received, before the package is opened.
  if (!sha.empty()) {
    const std::string actual = sha256_hex(*bytes);
    if (!iequals(actual, sha)) return fail(tr("maint.err.sha_mismatch", {{"want", std::string(sha)}, {"got", actual}}));
  }

  const std::string name = normalized_name(product, version);
  // Verified in memory: no file outside the firmware folder, none under a guessable name.
  auto fw = Firmware::from_bytes(*bytes, name);
  if (!fw) return fail(std::move(fw.error()).context(tr("maint.err.zip_parse")));
  // The package's own product and version must agree with the catalogue. Otherwise it would be
  // stored under a name that says something else than its content.
  if (fw->info.product != product)
    return fail(tr("maint.err.zip_product", {{"got", fmt::format("0x{:04X}", fw->info.product)}, {"want", fmt::format("0x{:04X}", product)}}));
  // The caller has already trimmed version, so only the package's side is trimmed here.
  if (firmware::detail::trim(fw->info.version) != version)
    return fail(tr("maint.err.zip_version", {{"got", fw->info.version}, {"want", std::string(version)}}));
  if (!usable_locally(*fw)) return fail(tr("maint.err.bad_image"));

  const std::filesystem::path stored = dir / name;
  // Written whole under a temporary name and renamed: a scan never sees half a package.
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Reached only after every check above has passed, so a refused package leaves an existing file
  // of that name untouched.
  if (auto ok = orv_common::files::replace_file(stored, data, 0644); !ok)
    return fail(std::move(ok.error()).context(tr("maint.err.store", {{"path", stored.string()}})));
  return {};
}

}  // namespace

// Trims first, so surrounding blanks do no harm and a blank field gets its own message. The error
// quotes the text as it was given.
Result<std::uint32_t> product_to_u32(std::string_view text) {
  const std::string_view t = firmware::detail::trim(text);
  if (t.empty()) return fail(tr("maint.err.empty_product"));
  auto v = firmware::detail::parse_prefixed_u32(t);
  if (!v) return fail(Error(v.error()).context(tr("maint.err.bad_product", {{"value", std::string(text)}})));
  return *v;
}

// Adds the content checks to read_manifest. The strings are returned as written: trimming here
// serves the checks only, so whoever uses an entry must trim its fields again, as fetch_and_update
// does.
Result<RemoteManifest> parse_manifest(std::string_view text) {
  auto m = read_manifest(text);
  if (!m) return fail(std::move(m.error()).context(tr("maint.err.manifest_json")));
  for (const auto& f : m->firmwares) {
    const std::string product(firmware::detail::trim(f.product));
    // fetch_and_update dereferences the same conversion unchecked, so this test must stay.
    if (auto p = product_to_u32(product); !p)
      return fail(std::move(p.error()).context(tr("maint.err.entry_field", {{"product", product}})));
    if (firmware::detail::trim(f.version).empty()) return fail(tr("maint.err.entry_no_version", {{"product", product}}));
    if (auto problem = firmware::version_problem(firmware::detail::trim(f.version)))
      return fail(Error(tr("firmware.err.bad_version", {{"value", orv_common::terminal_text::escaped(firmware::detail::trim(f.version))},
                                                         {"reason", *problem}}))
                      .context(tr("maint.err.entry_field", {{"product", orv_common::terminal_text::escaped(product)}})));
    if (firmware::detail::trim(f.url).empty()) return fail(tr("maint.err.entry_no_url", {{"product", product}}));
    // An absent digest is accepted; one that is present must be 64 hex digits after trimming.
    if (f.sha256 && !is_sha256_text(firmware::detail::trim(*f.sha256)))
      return fail(tr("maint.err.entry_bad_sha", {{"product", product}}));
  }
  return m;
}

// Builds the name a package is stored under. Product 0x4247 with version "1.2 b" gives
// "0x4247_v1.2_b.zip". Slashes are replaced as well, so a version cannot lead out of the folder.
std::string normalized_name(std::uint32_t product, std::string_view version) {
  std::string out = fmt::format("0x{:04X}_v", product);
  for (std::size_t i = 0; i < version.size();) {
    const auto c = static_cast<unsigned char>(version[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: skip a whole UTF-8 sequence when it is one.
    std::size_t len = 1;
    // The lead byte tells the length: 0xC3 0xA9 is one two-byte character and gives one "_". A
    // sequence that is cut short or invalid counts byte by byte, and the length test keeps substr
    // from taking fewer bytes than expected.
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + len > version.size() || !firmware::detail::is_utf8(version.substr(i, len))) len = 1;
    }
    out += '_';
    i += len;
  }
  out += ".zip";
  return out;
}

// Problems with the catalogue, the folder or a cancel come back as an error; problems with one
// package go into the report instead.
Result<FetchReport> fetch_and_update(std::string_view manifest_url, const std::filesystem::path& dir,
                                     const FetchOptions& options) {
  const auto log = firmware::detail::logger(kLogTarget);
  const auto manifest_file = local_path(firmware::detail::trim(manifest_url));
  // Tested before the folder is created, so a refused address leaves nothing behind on disk.
  if (!manifest_file && !is_https(firmware::detail::trim(manifest_url)))
    return fail(http_refused(firmware::detail::trim(manifest_url)));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context(tr("maint.err.dir_create", {{"path", dir.string()}})));

  const std::string trimmed_manifest(firmware::detail::trim(manifest_url));
  HttpOptions manifest_http = options.http;
  // The catalogue gets the smaller of the two limits; packages keep options.http.max_body.
  manifest_http.max_body = std::min(options.max_manifest, options.http.max_body);
  auto body = manifest_file ? read_local(*manifest_file, manifest_http.max_body)
                            : http_get_bytes(trimmed_manifest, manifest_http);
  std::optional<std::filesystem::path> catalogue_dir;
  // Stays empty for a remote catalogue, which is how fetch_entry knows to refuse local paths in
  // it.
  if (manifest_file) catalogue_dir = std::filesystem::absolute(*manifest_file, ec).parent_path();
  if (!body) return fail(std::move(body.error()));
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (!firmware::detail::is_utf8(text)) return fail(Error("invalid UTF-8").context(tr("maint.err.manifest_utf8")));
  auto manifest = parse_manifest(text);
  if (!manifest) return fail(std::move(manifest.error()));

  // Without a UTF-8 folder path the local packages are not consulted, so no entry is skipped.
  const bool compare_local = !dir.empty() && firmware::detail::is_utf8(dir.native());

  FetchReport report;
  for (const auto& entry : manifest->firmwares) {
    // Ends the fetch with an error instead of a report; packages already stored stay in the
    // folder. A cancel during a download first shows up as that entry's failure and is met here at
    // the next entry.
    if (options.http.cancel && options.http.cancel->load()) return fail("cancelled");
    // Cannot be empty: parse_manifest has converted every product already.
    const std::uint32_t product = *product_to_u32(entry.product);
    const std::string version(firmware::detail::trim(entry.version));
    const std::string address(firmware::detail::trim(entry.url));

    if (compare_local) {
      // Rebuilt for every entry, so a package stored earlier in this fetch counts as local.
      if (auto local = FirmwareLoader::create(dir)) {
        // An equal version is skipped too, not just a newer one. If the folder cannot be loaded,
        // the entry is simply downloaded.
        const Firmware* best = local->find_firmware(product);
        if (best && usable_locally(*best) &&
            FirmwareLoader::parse_version(best->info.version) >= FirmwareLoader::parse_version(version)) {
          report.skipped.emplace_back(product, version);
          continue;
        }
      }
    }

    if (auto ok = fetch_entry(entry, product, version, address, dir, catalogue_dir, options); !ok) {
      log->warn(tr("maint.log.remote_entry_failed", {{"url", redact_url(address)}, {"err", ok.error().to_string()}}));
      // The log line above carries the error's full text; the report keeps only the front message
      // of its chain.
      report.failed.emplace_back(redact_url(address), ok.error().chain().front());
      continue;
    }
    log->debug(tr("maint.log.remote_stored", {{"name", normalized_name(product, version)}}));
    report.downloaded.emplace_back(product, version);
  }
  return report;
}

}  // namespace orv_maintain::remote
