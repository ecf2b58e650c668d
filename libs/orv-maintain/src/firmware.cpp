/*
 * Reads firmware packages, ZIP archives holding info.toml and data.bin, and picks the one that is
 * newer than a device's version. A path goes through read_package_file into memory,
 * read_package_entries unpacks the two named entries under size caps, and Firmware::from_bytes
 * checks the metadata and builds the Firmware. FirmwareLoader scans a directory through that path
 * and keeps what loads in firmwares. Its lookups return pointers into that vector, so another
 * load_all invalidates them. Failures travel back as Result values, with context added on the way.
 */
#include "orv_maintain/firmware.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <toml++/toml.h>

#include "firmware_text.hpp"
#include "firmware_zip_guard.hpp"
#include "orv_common/file_read.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/terminal_text.hpp"
#include "orv_common/paths.hpp"

namespace orv_maintain::firmware {

using orv_common::Error;
using orv_common::fail;
using orv_common::Result;

namespace {

// Handed to detail::logger, which uses the default logger when none is registered under this name.
const std::string kLogTarget = "orv_maintain::firmware";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// Returns the whole file or an error, never a partial buffer. The size cap is applied twice, once
// to the reported size and once to the bytes that arrive.
Result<std::vector<std::uint8_t>> read_package_file(const std::filesystem::path& path) {
  // Non-blocking: a FIFO under a package name must not hang the caller (the studio scans on its GUI thread).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(errno));
  // Closes the descriptor on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor and not the path, so the type and size belong to the very file that
  // is read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here; it gets the system's
  // own message instead of the general one below.
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(tr("maint.err.not_regular_file"));
  // Must come before the reserve below, which would otherwise allocate whatever size the file
  // reports.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPackageFileBytes)
    return fail(tr("maint.err.file_too_large", {{"n", std::to_string(kMaxPackageFileBytes)}}));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    // The file can grow after fstat, so the cap is also held against what was really read.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxPackageFileBytes)
      return fail(tr("maint.err.file_too_large", {{"n", std::to_string(kMaxPackageFileBytes)}}));
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

namespace {

// Lets ArchivePtr release the libarchive reader on every return; archive_read_free also closes an
// archive that is still open.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a) {
  // libarchive returns null when it has recorded no error text, and a std::string must not be
  // built from null.
  const char* s = archive_error_string(a);
  return s ? s : tr("maint.err.archive_unknown");
}

/// Appends the current entry's data to `out`. libarchive reports a bad CRC only through the
/// last read, so every return is checked.
template <typename Buffer>
Result<void> read_entry(archive* a, Buffer& out, std::size_t cap) {
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return fail(archive_text(a));
    if (n == 0) return {};
    // The cap covers the whole buffer, not this entry alone: when a name occurs twice, the second
    // entry has only the room the first one left. The test runs before the insert, so `out` never
    // exceeds `cap`.
    if (out.size() + static_cast<std::size_t>(n) > cap) return fail(tr("maint.err.expands_beyond", {{"n", std::to_string(cap)}}));
    out.insert(out.end(), buf, buf + n);
  }
}

/// A ZIP with no entries is only its end record; libarchive does not recognise it as ZIP.
bool is_empty_zip(std::span<const std::uint8_t> b) {
  // The end record is 22 bytes plus an optional comment, and starts with "PK" 5 6. The size test
  // comes first because the fixed offsets below are read without further checks.
  if (b.size() < 22 || b[0] != 'P' || b[1] != 'K' || b[2] != 5 || b[3] != 6) return false;
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(b[at] | (b[at + 1] << 8)); };
  // Both entry counts must be zero and the comment length must account for all remaining bytes:
  // with a 5-byte comment, the buffer has to be exactly 27 bytes long.
  return u16(8) == 0 && u16(10) == 0 && b.size() == 22 + u16(20);
}

}  // namespace

Result<Firmware> Firmware::load(const std::filesystem::path& path) {
  auto bytes = read_package_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(tr("firmware.err.read_file", {{"path", detail::quote(path)}})));
  return from_bytes(*bytes, path);
}

// Collects data.bin and info.toml, leaving a field unset when its entry is absent, so a missing
// entry can be told from an empty one. `path` serves the error messages and is not opened.
// libarchive reads straight from `bytes`, which must stay valid during the call.
Result<PackageEntries> read_package_entries(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  const std::string quoted = detail::quote(path);
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error(tr("maint.err.out_of_memory")).context(tr("firmware.err.not_zip", {{"path", quoted}})));
  // Seekable: the streaming reader fails on entries with a data descriptor for several methods.
  archive_read_support_format_zip_seekable(a.get());
  const bool opened = archive_read_open_memory(a.get(), bytes.data(), bytes.size()) == ARCHIVE_OK;
  if (!opened && !is_empty_zip(bytes)) return fail(Error(archive_text(a.get())).context(tr("firmware.err.not_zip", {{"path", quoted}})));

  // Runs before the first header is read, so a stream that demands too much decoder memory is
  // refused before libarchive starts decoding it. The name picks the same context that a failed
  // read of that entry would get in the loop below.
  if (opened) {
    if (auto bad = detail::check_decoder_memory(bytes)) {
      Error cause(bad->reason);
      if (bad->name == "data.bin") return fail(std::move(cause).context(tr("firmware.err.data_bin")));
      if (bad->name == "info.toml") return fail(std::move(cause).context(tr("firmware.err.info_toml")));
      return fail(std::move(cause).context(tr("firmware.err.entry", {{"index", std::to_string(bad->index.value_or(0))}})));
    }
  }

  PackageEntries out;
  // `opened` is false here only for an empty ZIP; the loop is then skipped and both fields stay
  // unset. `index` counts entries from 0 and serves the messages.
  for (std::size_t index = 0; opened; ++index) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures. A mere warning still delivers a usable entry, so
    // reading goes on.
    if (r < ARCHIVE_WARN) {
      // The central directory is read with the first header: failing there means no usable ZIP.
      if (index == 0) return fail(Error(archive_text(a.get())).context(tr("firmware.err.not_zip", {{"path", quoted}})));
      return fail(Error(archive_text(a.get())).context(tr("firmware.err.entry", {{"index", std::to_string(index)}})));
    }
    if (archive_entry_is_encrypted(entry))
      return fail(Error("entry is encrypted").context(tr("firmware.err.entry", {{"index", std::to_string(index)}})));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name ? raw_name : "";
    // Names must match exactly: "fw/data.bin" is not the image and ends up in the probe branch.
    if (name == "data.bin") {
      // A second data.bin appends, as the package format has always read it.
      auto& image = out.data ? *out.data : out.data.emplace();
      if (auto ok = read_entry(a.get(), image, kMaxImageBytes); !ok)
        return fail(std::move(ok.error()).context(tr("firmware.err.data_bin")));
    } else if (name == "info.toml") {
      auto& info_text = out.info ? *out.info : out.info.emplace();
      if (auto ok = read_entry(a.get(), info_text, kMaxInfoBytes); !ok)
        return fail(std::move(ok.error()).context(tr("firmware.err.info_toml")));
      // Checks the text gathered so far after each info.toml, so a character split across two such
      // entries is refused.
      if (!detail::is_utf8(info_text)) return fail(Error("not UTF-8 text").context(tr("firmware.err.info_toml")));
    } else {
      // Not used, but it must open: an unsupported method fails on the first byte.
      char probe;
      // An empty entry returns 0 and passes. The rest of the entry is skipped by the next header
      // call.
      if (archive_read_data(a.get(), &probe, 1) < 0)
        return fail(Error(archive_text(a.get())).context(tr("firmware.err.entry", {{"index", std::to_string(index)}})));
    }
  }
  return out;
}

Result<Firmware> Firmware::from_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  const std::string quoted = detail::quote(path);
  auto entries = read_package_entries(bytes, path);
  if (!entries) return fail(std::move(entries.error()));
  const std::string info_text = entries->info.value_or(std::string{});
  std::vector<std::uint8_t> image = std::move(entries->data).value_or(std::vector<std::uint8_t>{});

  // The TOML reader recurses once per dotted part; packages come from the remote catalogue.
  if (!orv_common::files::toml_depth_within(info_text, orv_common::files::kMaxTomlDepth))
    return fail(Error(tr("maint.err.toml_too_deep", {{"n", std::to_string(orv_common::files::kMaxTomlDepth)}}))
                    .context(tr("firmware.err.info_parse", {{"path", quoted}})));
  toml::table doc;
  try {
    doc = toml::parse(std::string_view(info_text), std::string_view("info.toml"));
  } catch (const toml::parse_error& e) {
    return fail(Error(orv_common::files::toml_error_text(e.description(), e.source().begin.line,
                                                         e.source().begin.column))
                    .context(tr("firmware.err.info_parse", {{"path", quoted}})));
  }
  // as_string gives null both for a missing key and for another type, so an unquoted `product =
  // 16` fails just like no product at all.
  const auto* product = doc["product"].as_string();
  if (!product) return fail(tr("firmware.err.no_product"));
  const auto* version = doc["version"].as_string();
  if (!version) return fail(tr("firmware.err.no_version"));
  const std::string& product_text = product->get();
  // Accepts both notations: "0x10" and "16" give the same id.
  auto product_id = detail::parse_prefixed_u32(product_text);
  if (!product_id)
    return fail(Error(product_id.error()).context(tr("firmware.err.bad_product", {{"value", orv_common::terminal_text::escaped(product_text)}})));
  if (auto problem = version_problem(version->get()))
    return fail(tr("firmware.err.bad_version", {{"value", orv_common::terminal_text::escaped(version->get())}, {"reason", *problem}}));

  Firmware fw;
  fw.info.version = version->get();
  // Must be read before the image is moved into fw.data below.
  fw.info.size = image.size();
  fw.info.product = *product_id;
  fw.info.base_address = kBaseAddress;
  fw.data = std::move(image);
  fw.path = path;
  return fw;
}

// The factory sets `dir` before load_all, which depends on it. An existing path that is no
// directory passes the test here and fails when load_all opens it.
Result<FirmwareLoader> FirmwareLoader::create(const std::filesystem::path& dir) {
  FirmwareLoader loader;
  loader.dir = dir;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return fail(tr("firmware.err.no_dir", {{"path", detail::quote(dir)}}));
  if (auto ok = loader.load_all(); !ok) return fail(std::move(ok.error()));
  return loader;
}

// Rebuilds the list from nothing. The old entries are gone even if the directory then cannot be
// opened, and an error midway leaves those loaded so far.
Result<void> FirmwareLoader::load_all() {
  firmwares.clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(Error(ec.message()).context(tr("firmware.err.read_dir", {{"path", detail::quote(dir)}})));
  const auto log = detail::logger(kLogTarget);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // Skips names without an extension and those whose only dot comes first, such as ".zip".
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // The comparison is case-sensitive, so "a.ZIP" is passed over. The extension does not select a
    // format: both kinds go through the same ZIP reader.
    if (ext != "zip" && ext != "bin") continue;
    auto fw = Firmware::load(path);
    // One bad package is logged and skipped, so it cannot keep the others from loading.
    if (!fw) {
      log->warn(tr("maint.log.firmware_skipped", {{"path", detail::quote(path)}, {"err", fw.error().chain().front()}}));
      continue;
    }
    log->debug(tr("maint.log.firmware_loaded", {{"path", detail::quote(path)},
                                                 {"product", fmt::format("0x{:08X}", fw->info.product)},
                                                 {"version", fw->info.version}}));
    firmwares.push_back(std::move(*fw));
  }
  // A failed increment turns the iterator into the end iterator and just stops the loop; this test
  // tells that from a normal end.
  if (ec) return fail(ec.message());
  return {};
}

// Returns the reason a version is unacceptable, or nullopt. Parts that do not begin with digits
// pass, so "v1" is accepted.
std::optional<std::string> version_problem(std::string_view text) {
  if (orv_common::terminal_text::has_unsafe(text)) return tr("firmware.err.version_characters");
  // Each part that begins with digits: its number must be one a comparison can hold.
  std::size_t part = 0;
  // `at` may equal the size, so the empty piece after a trailing dot is visited too; the step to
  // dot + 1 then ends the loop.
  for (std::size_t at = 0; at <= text.size(); ++part) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view piece = text.substr(at, dot - at);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    if (digits != 0) {
      const auto n = detail::parse_u32(piece.substr(0, digits), 10);
      // The first part is limited to 16 bits because parse_version shifts it left by 16: "70000.1"
      // is refused, while "1.70000" passes.
      if (!n || (part == 0 && *n > 0xFFFF))
        return tr("firmware.err.version_range", {{"part", std::string(piece.substr(0, digits))}, {"max", part == 0 ? "65535" : "4294967295"}});
    }
    at = dot + 1;
  }
  return std::nullopt;
}

// Packs major and minor into one comparable number: "1.5.9" gives 65536 + 5 = 65541, with the
// third part ignored. Text without a dot is not shifted, so "7" gives 7. A part that parse_u32
// refuses, such as "5-rc", counts as 0.
std::uint32_t FirmwareLoader::parse_version(std::string_view text) {
  const auto number = [](std::string_view part) -> std::uint32_t { return detail::parse_u32(part, 10).value_or(0); };
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return number(text);
  const std::string_view major = text.substr(0, dot);
  std::string_view minor = text.substr(dot + 1);
  minor = minor.substr(0, minor.find('.'));
  // Major bits above 15 fall off; the minor is deliberately not masked.
  return (number(major) << 16) | number(minor);
}

// Spreads the device's high and low bytes into the layout of parse_version: 0x0105 becomes
// 0x00010005, or 65541, the same as "1.5".
std::uint32_t FirmwareLoader::widen_device_version(std::uint16_t device_version) {
  return (static_cast<std::uint32_t>((device_version >> 8) & 0xFF) << 16) | (device_version & 0xFFu);
}

const Firmware* FirmwareLoader::find_firmware(std::uint32_t product) const {
  const Firmware* best = nullptr;
  std::uint32_t best_version = 0;
  for (const auto& fw : firmwares) {
    if (fw.info.product != product) continue;
    const std::uint32_t v = parse_version(fw.info.version);
    // On equal versions the later element wins, which depends on the order the directory was
    // listed in.
    if (!best || v >= best_version) {
      best = &fw;
      best_version = v;
    }
  }
  return best;
}

// Null means either no package for the product or none strictly newer. For device version 0x0105,
// "1.5" gives null and "1.6" gives the package.
const Firmware* FirmwareLoader::has_update(std::uint32_t product, std::uint16_t device_version) const {
  const Firmware* best = find_firmware(product);
  if (!best) return nullptr;
  return parse_version(best->info.version) > widen_device_version(device_version) ? best : nullptr;
}

std::filesystem::path default_firmware_dir() {
  if (auto dir = orv_common::paths::firmware_dir()) return *dir;
  // A relative path, so it depends on the process's working directory.
  return "firmwares";
}

}  // namespace orv_maintain::firmware
