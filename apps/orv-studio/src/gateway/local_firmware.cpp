/*
 * Looks through the firmware folder for the gateway package to offer. Each .zip file is opened,
 * checked for the gateway's product number and a readable image, and the highest image version
 * wins, whatever the file's name or date. A file that fails a check is passed over without a
 * message, so it cannot hide the others. Only scan_local_firmware touches the page.
 */
#include "gateway/local_firmware.hpp"

#include <canopen_gateway_sdk/firmware_image.hpp>

#include <system_error>

#include "gateway/gateway_page.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/firmware.hpp"

namespace gateway {

namespace {

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a decimal or 0x number, with or without quotes: "0x1F" gives 31, while 12a gives nothing.
std::optional<std::uint32_t> parse_value(std::string_view value) {
  value = trim_ascii(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  int radix = 10;
  if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    radix = 16;
    value.remove_prefix(2);
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Without this test a bare 0x would read as zero.
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Tested after each digit, so n stays below 2^36 and the 64-bit sum cannot wrap.
    if (n > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<LocalFirmware> read_candidate(const std::filesystem::path& path) {
  auto bytes = orv_maintain::firmware::read_package_file(path);
  if (!bytes) return std::nullopt;
  auto entries = orv_maintain::firmware::read_package_entries(*bytes, path);
  if (!entries || !entries->info || !entries->data) return std::nullopt;
  // A missing or unreadable product is an empty optional, which differs from the wanted number and
  // is refused as well.
  if (parse_product(*entries->info) != kGatewayProduct) return std::nullopt;
  const auto image = canopen_gateway_sdk::FirmwareImage::from_bytes(*entries->data);
  if (!image) return std::nullopt;
  const std::uint32_t version = image->version;
  return LocalFirmware{path, std::move(*entries->data), version};
}

}  // namespace

std::optional<std::uint32_t> parse_product(std::string_view text) {
  std::optional<std::uint32_t> product;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text moves on before the line is judged, so each `continue` below still makes progress.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_ascii(line);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ascii(line.substr(0, eq)) != "product") continue;
    // The last product line decides: an unreadable one after a good one leaves no product.
    product = parse_value(line.substr(eq + 1));
  }
  return product;
}

std::optional<LocalFirmware> find_local_firmware(const std::filesystem::path& dir) {
  std::optional<LocalFirmware> best;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be opened counts as holding no package; the error code
  // keeps it from throwing.
  if (ec) return best;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // Exactly ".zip": a name ending in ".ZIP" is not looked at.
    if (path.extension() != ".zip") continue;
    auto candidate = read_candidate(path);
    // On equal versions the first one met stays, and the directory order that decides this is
    // unspecified.
    if (candidate && (!best || candidate->version > best->version)) best = std::move(candidate);
  }
  return best;
}

void scan_local_firmware(GatewayPage& page) {
  auto found = find_local_firmware(orv_maintain::firmware::default_firmware_dir());
  if (found) {
    // Logged first, because the next line moves the package into the page.
    push_log(page, tr("gateway.log.found", {{"name", file_name_text(found->path)}, {"version", version_text(found->version)}}));
    page.local = std::move(found);
    page.status.reset();
  } else {
    page.local.reset();
    push_log(page, tr("gateway.log.not_found"));
  }
}

}  // namespace gateway
