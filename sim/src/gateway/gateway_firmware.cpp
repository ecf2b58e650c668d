// `orv-sim gateway-firmware`: a gateway firmware package for the simulated gateway, written into the
// studio's firmware folder, so that the gateway firmware dialog has something to flash by hand.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "canopen_gateway_sdk/firmware_image.hpp"
#include "gateway/port_link.hpp"
#include "options.hpp"
#include "orv_common/paths.hpp"
#include "sim/gateway_sim.hpp"

namespace sim {
namespace {

// Builds a flashable image in memory, wraps it with a small text description in a hand-made ZIP,
// and puts the result on disk under a name carrying the version. The command parses the version
// once, and that pair of numbers feeds the image's header, the description and the file name, so
// the three agree. The byte helpers append or overwrite little-endian values, and both the archive
// and the image are built with them. Nothing touches the disk until the whole archive exists.
constexpr const char* kAbout =
    "Writes a gateway firmware package (info.toml and data.bin in a ZIP archive) that the simulated\n"
    "gateway of orv-sim gateway accepts, for trying the studio's gateway firmware dialog by hand.\n";

// Low byte first, as ZIP requires: 0x0403 is appended as 03 04.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  put_u16(b, static_cast<std::uint16_t>(v));
  put_u16(b, static_cast<std::uint16_t>(v >> 16));
}
// Overwrites four bytes in place and never grows the buffer, so at + 3 must already lie inside it.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The ZIP format's CRC-32 (reflected 0xEDB88320).
std::uint32_t zip_crc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFF'FFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB8'8320u : crc >> 1;
  }
  return ~crc;
}

// A ZIP archive whose entries are stored (no compression).
Bytes stored_zip(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is appended, because the central directory must point at that
    // header. With version 1.3, info.toml takes 30 header bytes, 9 of name and 35 of data, so
    // data.bin starts at 74.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = zip_crc32(data);
    auto header = [&](Bytes& b, bool in_central) {
      put_u32(b, in_central ? 0x0201'4B50u : 0x0403'4B50u);
      if (in_central) put_u16(b, 20);  // made by
      put_u16(b, 20);                  // needed to extract
      put_u16(b, 0);                   // flags
      put_u16(b, 0);                   // stored
      put_u16(b, 0);                   // time
      // The day is in the low five bits and the month above them: 1 << 5 | 1 = 0x21. A zero would
      // mean month 0, day 0.
      put_u16(b, 0x21);                // date: 1980-01-01
      put_u32(b, crc);
      // Compressed and uncompressed size, equal because entries are stored.
      put_u32(b, static_cast<std::uint32_t>(data.size()));
      put_u32(b, static_cast<std::uint32_t>(data.size()));
      put_u16(b, static_cast<std::uint16_t>(name.size()));
      put_u16(b, 0);  // extra
      if (in_central) {
        put_u16(b, 0);  // comment
        put_u16(b, 0);  // disk
        put_u16(b, 0);  // internal attributes
        put_u32(b, 0);  // external attributes
        put_u32(b, offset);
      }
      b.insert(b.end(), name.begin(), name.end());
    };
    header(out, false);
    out.insert(out.end(), data.begin(), data.end());
    header(central, true);
  }
  // Must be read before the directory is appended: the end record gives readers this position to
  // find it.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put_u32(out, 0x0605'4B50u);
  put_u16(out, 0);
  put_u16(out, 0);
  // Entries on this disk, then entries in total; the same for a one-part archive.
  put_u16(out, static_cast<std::uint16_t>(entries.size()));
  put_u16(out, static_cast<std::uint16_t>(entries.size()));
  put_u32(out, static_cast<std::uint32_t>(central.size()));
  put_u32(out, central_at);
  put_u16(out, 0);
  return out;
}

}  // namespace

Bytes gateway_firmware_image(std::uint32_t version) {
  namespace img = canopen_gateway_sdk::image;
  Bytes image(img::kMinSize, 0xFF);
  Bytes app(0x1000);
  // A filler pattern that wraps at 256. Only the version's low byte, the minor number, shifts it:
  // 1.3 (0x0103) starts 3, 10, 17, and 2.3 gives the same bytes.
  for (std::size_t i = 0; i < app.size(); ++i) app[i] = static_cast<std::uint8_t>(i * 7 + version);
  std::copy(app.begin(), app.end(), image.begin() + img::kAppOffset);
  set_u32(image, img::kMagicAt, img::kMagic);
  set_u32(image, img::kVersionAt, version);
  set_u32(image, img::kAppLenAt, static_cast<std::uint32_t>(app.size()));
  // Covers the application bytes alone, not the header or the 0xFF padding, so changing the
  // pattern or length above changes this field too.
  set_u32(image, img::kAppCrcAt, canopen_gateway_sdk::crc32_mpeg2(app));
  set_u32(image, img::kExtraWordAt, 0);
  set_u32(image, img::kTagAt, img::kTag);
  set_u32(image, img::kCandleLightLenAt, 0);
  set_u32(image, img::kCandleLightCrcAt, 0);
  return image;
}

int gateway_firmware_main(int argc, char** argv) {
  std::string version_text = "1.3";
  std::filesystem::path folder;
  CLI::App app{kAbout, "orv-sim gateway-firmware"};
  app.add_option("--version", version_text, "the firmware's version, 0.0 to 255.255 (default 1.3;\norv-sim gateway runs 1.2)")
      ->type_name("MAJOR.MINOR");
  app.add_option("--folder", folder, "where to write it (default: the studio's firmware folder)")->type_name("DIR");
  if (const auto exit = cli::parse_options(app, "gateway-firmware", argc, argv)) return *exit;
  unsigned major = 0, minor = 0;
  char rest = 0;
  // Exactly two conversions must succeed: the trailing %c catches leftovers, so "1.3x" yields
  // three and "1" yields one. The width of 3 keeps long digit runs from overflowing; their fourth
  // digit lands in %c.
  if (std::sscanf(version_text.c_str(), "%3u.%3u%c", &major, &minor, &rest) != 2 || major > 255 || minor > 255)
    return cli::usage_error("gateway-firmware", "--version takes MAJOR.MINOR, each 0 to 255");
  if (folder.empty()) {
    auto dir = orv_common::paths::firmware_dir();
    if (!dir) return cli::usage_error("gateway-firmware", "no home folder: give --folder");
    folder = *dir;
  }
  // Major in the high byte: 1.3 becomes 0x0103.
  const std::uint32_t version = major << 8 | minor;
  const std::string info = fmt::format("product = \"0x4247\"\nversion = \"{}.{}\"\n", major, minor);
  const Bytes zip = stored_zip({{"info.toml", Bytes(info.begin(), info.end())}, {"data.bin", gateway_firmware_image(version)}});
  std::error_code ec;
  // An error here isn't reported on its own; without the folder, opening the file below fails and
  // that is reported.
  std::filesystem::create_directories(folder, ec);
  const auto path = folder / fmt::format("orv-sim-gateway-{}.{}.zip", major, minor);
  // Written beside the target, so the rename stays within one folder and the final name never
  // shows a half-written archive.
  const auto tmp = path.string() + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    // A failed open or write leaves the stream in a failed state, so this one check covers those
    // as well as the flush. The enclosing block closes the file before the rename.
    if (!out.flush()) {
      std::fprintf(stderr, "orv-sim gateway-firmware: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
      std::filesystem::remove(tmp, ec);
      return 1;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::fprintf(stderr, "orv-sim gateway-firmware: cannot write %s: %s\n", path.c_str(), ec.message().c_str());
    // Reuses ec, so the rename's message has to be printed first.
    std::filesystem::remove(tmp, ec);
    return 1;
  }
  // Only the path goes to stdout, errors go to stderr, so a script can capture the result.
  std::printf("%s\n", path.c_str());
  return 0;
}

}  // namespace sim
