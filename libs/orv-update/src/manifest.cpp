/*
 * Reads the update catalogue and picks the release to offer. fetch_manifest takes the bytes from
 * disk or network under one size cap, checks that they are UTF-8, and hands them to
 * parse_manifest, which builds the records through Fields and then checks every entry.
 * select_release filters those entries by product, platform, kind and version and keeps the
 * highest by SemVer order. Versions stay plain text in the records and are parsed at each
 * comparison, so an entry whose version does not parse is accepted by the reader and passed over
 * by the selection.
 */
#include "orv_update/manifest.hpp"
#include "orv_common/paths.hpp"

#include "json_strict.hpp"
#include "orv_common/i18n.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <stdexcept>

namespace orv_update::manifest {

namespace {

using nlohmann::json;

// Decodes one UTF-8 sequence at s[i]; returns its length and code point, or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // s[i] is read without a bounds check, so callers must pass i < s.size().
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed; this also keeps the loop below
  // within s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
  // Surrogates and values past 0x10FFFF are refused as well. E2 82 AC passes: cp goes 0x2, 0x82,
  // 0x20AC, which is at least 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that would be invisible or reorder the text around them, such as U+200B and U+202E;
// quote writes them as escapes.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// ---- semantic versions ----

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // A lone 0 is a number, 01 is not: versions allow no leading zeros in the three core parts.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the 64-bit maximum before computing it, since the result could
    // wrap. With v = 1844674407370955161 the digit 5 still fits, as (max - 5) / 10 equals v, but 6
    // gives a quotient one lower and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Empty pieces are kept, so that callers can refuse them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Digit strings by value without converting: fewer significant digits first, then lexically.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Identifiers may have more digits than 64 bits hold, hence no conversion. The last zero stays,
  // so "000" becomes "0"; "0012" beats "9" because "12" is longer.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a), b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The operands are swapped: 1.0.0 against 1.0.0-rc.1 compares 2 with 0 and comes out greater.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // no pre-release ranks higher
  // The first differing identifier decides: numbers by value, so rc.2 comes before rc.10; a number
  // before a word; words by byte. If all shared ones are equal, the longer list ranks higher, as
  // rc.1 over rc.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (na && nb) o = compare_digits(a[i], b[i]);
    else if (na != nb) o = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else o = a[i].compare(b[i]) <=> 0;
    if (o != 0) return o;
  }
  return a.size() <=> b.size();
}

// Semantic versioning gives build metadata no rank, but here it breaks ties, so 1.0.0+2 is newer
// than 1.0.0+1, and both are newer than 1.0.0.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (na && nb) {
      o = compare_digits(a[i], b[i]);
      if (o == 0) o = a[i].size() <=> b[i].size();  // fewer leading zeros first
    } else if (na != nb) {
      o = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = a[i].compare(b[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  return a.size() <=> b.size();
}

// ---- JSON reading ----

using detail::parse_strict;
using detail::ReadError;

// A record as an object or, as the reader also admits, an array in field order.
class Fields {
 public:
  Fields(const json& j, const char* what) : j_(j) {
    if (!j.is_object() && !j.is_array()) throw ReadError(fmt::format("invalid type: expected {}", what));
  }
  const json* get(std::size_t index, const char* key) const {
    // A short array yields nullptr for the fields it leaves off, just as an object does for a key
    // it lacks.
    if (j_.is_array()) return index < j_.size() ? &j_[index] : nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  void check_length(std::size_t max) const {
    if (j_.is_array() && j_.size() > max)
      throw ReadError(fmt::format("invalid length {}, expected at most {} elements", j_.size(), max));
  }

 private:
  // Only a reference: the JSON value must outlive the Fields object.
  const json& j_;
};

std::string required_string(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  if (v == nullptr) throw ReadError(fmt::format("missing field `{}`", key));
  if (!v->is_string()) throw ReadError(fmt::format("invalid type for `{}`: expected a string", key));
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const Fields& f, std::size_t i, const char* key) {
  const json* v = f.get(i, key);
  // null counts as absent here, while required_string refuses it as a wrong type.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw ReadError(fmt::format("invalid type for `{}`: expected a string", key));
  return v->get<std::string>();
}

std::uint64_t unsigned_value(const json& v, const char* key, std::uint64_t max) {
  // The library stores a literal as unsigned only if it is a non-negative integer that fits 64
  // bits, so -1, 1.0 and larger numbers fail here.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
    throw ReadError(fmt::format("invalid value for `{}`: expected an integer from 0 to {}", key, max));
  return v.get<std::uint64_t>();
}

AppRelease read_release(const json& j) {
  Fields f(j, "an AppRelease object");
  // The indexes below are the positions in the array form, so their order is part of the format,
  // and this length has to grow with a new field.
  f.check_length(11);
  AppRelease r;
  r.name = required_string(f, 0, "name");
  r.version = required_string(f, 1, "version");
  r.platform = required_string(f, 2, "platform");
  r.kind = required_string(f, 3, "kind");
  r.url = required_string(f, 4, "url");
  r.sha256 = required_string(f, 5, "sha256");
  if (const json* v = f.get(6, "size"); v != nullptr && !v->is_null())
    r.size = unsigned_value(*v, "size", std::numeric_limits<std::uint64_t>::max());
  r.changelog = optional_string(f, 7, "changelog");
  r.date = optional_string(f, 8, "date");
  // Unlike size and the optional strings, a null is refused here; leaving the field out keeps the
  // default.
  if (const json* v = f.get(9, "mandatory"); v != nullptr) {
    if (!v->is_boolean()) throw ReadError("invalid type for `mandatory`: expected a boolean");
    r.mandatory = v->get<bool>();
  }
  r.min_version = optional_string(f, 10, "min_version");
  return r;
}

AppManifest read_manifest(const json& j) {
  Fields f(j, "a manifest object");
  f.check_length(2);
  AppManifest m;
  if (const json* v = f.get(0, "version"); v != nullptr)
    m.version = static_cast<std::uint32_t>(unsigned_value(*v, "version", std::numeric_limits<std::uint32_t>::max()));
  if (const json* v = f.get(1, "softwares"); v != nullptr) {
    if (!v->is_array()) throw ReadError("invalid type for `softwares`: expected an array");
    for (std::size_t i = 0; i < v->size(); ++i) {
      try {
        m.softwares.push_back(read_release((*v)[i]));
      } catch (const ReadError& e) {
        throw ReadError(fmt::format("softwares[{}]: {}", i, e.what()));
      }
    }
  }
  return m;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view trim(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    // A malformed byte ends the trimming and stays in the text.
    if (n == 0 || !is_white(cp)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: find each sequence start walking back over continuation bytes.
  while (!s.empty()) {
    // Finds where the last character starts. For "a" followed by U+3000 (E3 80 80) i goes from 3
    // to 1, decode returns 3, and 1 + 3 is the full size, so the three bytes are removed.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0 || i + n != s.size() || !is_white(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {  // not expected from JSON text; show the byte
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_unprintable(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  text = trim(text);
  std::string_view build;
  // The + is split off before the - is looked for, since build metadata may contain hyphens:
  // 1.2.3+a-b has build a-b and no pre-release, while 1.2.3-rc.1+5 splits into 1.2.3, rc.1 and 5.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (build.empty()) return std::nullopt;
  }
  std::string_view pre;
  bool has_pre = false;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma, v.minor = *mi, v.patch = *pa;
  // A dash with nothing behind it gives one empty identifier, which ident_chars refuses, so 1.2.3-
  // does not parse. has_pre keeps it apart from plain 1.2.3.
  if (has_pre) {
    v.pre = split_dots(pre);
    for (const auto& id : v.pre)
      if (!ident_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
  }
  if (!build.empty()) {
    v.build = split_dots(build);
    // Leading zeros are allowed in build identifiers, which is why compare_build has a rule for
    // them.
    for (const auto& id : v.build)
      if (!ident_chars(id)) return std::nullopt;
  }
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (auto c = compare_pre(pre, o.pre); c != 0) return c;
  return compare_build(build, o.build);
}

std::string_view current_platform() { return "linux-x86_64"; }

PackageKind classify_kind(std::string_view kind) {
  const std::string k = ascii_lower(trim(kind));
  if (k == "portable") return PackageKind::Portable;
  if (k == "appimage") return PackageKind::AppImage;
  if (k == "bundle") return PackageKind::Bundle;
  if (k == "installer") return PackageKind::Installer;
  return PackageKind::Unknown;
}

bool is_valid_sha256(std::string_view text) {
  text = trim(text);
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_newer(std::string_view candidate, std::string_view reference) {
  auto a = SemVer::parse(candidate), b = SemVer::parse(reference);
  // False when either text does not parse, so an unreadable running version gets no update from
  // select_release.
  return a && b && *a > *b;
}

bool version_satisfies_min(std::string_view running, std::string_view minimum) {
  auto a = SemVer::parse(running), b = SemVer::parse(minimum);
  return a && b && *a >= *b;
}

// One faulty entry rejects the whole catalogue, even if it is for another product or platform.
// Syntax errors, repeated keys and wrong types all arrive in the handler as std::exception.
orv_common::Result<AppManifest> parse_manifest(std::string_view text) {
  AppManifest m;
  try {
    m = read_manifest(parse_strict(text));
  } catch (const std::exception& e) {
    return orv_common::fail(orv_common::Error(e.what()).context(tr("maint.err.manifest_json")));
  }
  for (std::size_t i = 0; i < m.softwares.size(); ++i) {
    const AppRelease& r = m.softwares[i];
    const std::string label = fmt::format("softwares[{}] (name={})", i, quote(r.name));
    auto bad = [&](std::string_view key) { return orv_common::fail(i18n::translate(key, {{"entry", label}})); };
    if (trim(r.name).empty()) return bad("update.err.entry_no_name");
    if (trim(r.version).empty()) return bad("update.err.entry_no_version");
    if (trim(r.platform).empty()) return bad("update.err.entry_no_platform");
    if (classify_kind(r.kind) == PackageKind::Unknown)
      return orv_common::fail(tr("update.err.entry_bad_kind", {{"kind", quote(r.kind)}, {"entry", label}}));
    if (trim(r.url).empty()) return bad("update.err.entry_no_url");
    if (!is_valid_sha256(r.sha256)) return bad("update.err.entry_bad_sha256");
  }
  return m;
}

namespace {

// A catalogue on this machine: a path, or a file:// address on this host (with %XX escapes), as
// the firmware fetch takes them. Anything with a scheme of its own is remote.
std::optional<std::filesystem::path> local_catalogue(std::string_view address) {
  // A path such as /srv/releases.json is local; an address with another scheme, or an empty one,
  // gives nullopt and goes to the HTTP client.
  address = trim(address);
  if (address.size() >= 7 && ascii_lower(address.substr(0, 7)) == "file://") return orv_common::paths::file_url_path(address);
  if (address.empty() || address.find("://") != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(std::string(address));
}

orv_common::Result<std::vector<std::uint8_t>> read_catalogue(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return orv_common::fail(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes;
  char buf[8192];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount test. The
  // size is checked per block, so the data passes the cap by at most one block of 8192 bytes.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (bytes.size() > kMaxManifestBytes) return orv_common::fail(tr("files.too_large", {{"max", std::to_string(kMaxManifestBytes)}}));
  }
  if (in.bad()) return orv_common::fail(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

}  // namespace

orv_common::Result<AppManifest> fetch_manifest(std::string_view url, const http::Options& options) {
  http::Options capped = options;
  // A caller can lower the cap but not raise it above kMaxManifestBytes.
  capped.max_body = std::min(options.max_body, kMaxManifestBytes);
  // A catalogue on this machine is read as it is; only the network is held to https.
  const auto local = local_catalogue(url);
  auto body = local ? read_catalogue(*local) : http::http_get_bytes(url, capped);
  if (!body) return orv_common::fail(std::move(body.error()).context(tr("update.manifest_fetch_failed", {{"url", std::string(url)}})));
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (!is_utf8(text))
    return orv_common::fail(orv_common::Error("invalid UTF-8 sequence").context(tr("maint.err.manifest_utf8")));
  return parse_manifest(text);
}

std::optional<AppRelease> select_release(const std::vector<AppRelease>& releases, std::string_view product,
                                         std::string_view platform, PackageKind filter, std::string_view running,
                                         std::optional<std::string_view> skipped) {
  const bool skip_active = skipped && !trim(*skipped).empty();
  const AppRelease* best = nullptr;
  std::optional<SemVer> best_version;
  // With 1.4.0 running and 1.6.0 skipped, the entries 1.5.0, 1.6.0-rc.1 and 1.6.0 yield
  // 1.6.0-rc.1: it replaces 1.5.0 as the higher one, and 1.6.0 is passed over unless it is
  // mandatory. A skip hides that one version, not the ones below it.
  for (const AppRelease& r : releases) {
    if (r.name != product || r.platform != platform) continue;
    const PackageKind k = classify_kind(r.kind);
    // Installer entries are left out, since stage_release would only refuse them.
    if (k != PackageKind::Portable && k != PackageKind::AppImage && k != PackageKind::Bundle) continue;
    // A filter of Unknown admits any of the three kinds.
    if (filter != PackageKind::Unknown && k != filter) continue;
    // A minimum that does not parse is not satisfied, so the entry is passed over.
    if (r.min_version && !trim(*r.min_version).empty() && !version_satisfies_min(running, *r.min_version)) continue;
    if (!is_newer(r.version, running)) continue;
    if (!r.mandatory && skip_active && trim(r.version) == trim(*skipped)) continue;
    auto v = SemVer::parse(r.version);
    if (!v) continue;
    // Strictly greater, so of two equal versions the first in the catalogue wins.
    if (best == nullptr || *v > *best_version) best = &r, best_version = std::move(v);
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

orv_common::Result<std::optional<AppRelease>> check_for_update(std::string_view url, std::string_view product,
                                                               std::string_view platform, PackageKind filter,
                                                               std::string_view running,
                                                               std::optional<std::string_view> skipped,
                                                               const http::Options& options) {
  // An empty optional is a success and means that no update applies; a failed fetch comes back as
  // an error.
  auto m = fetch_manifest(url, options);
  if (!m) return std::unexpected(std::move(m.error()));
  return select_release(m->softwares, product, platform, filter, running, skipped);
}

}  // namespace orv_update::manifest
