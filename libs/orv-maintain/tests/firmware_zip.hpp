#pragma once
// A small ZIP writer for tests: every compression method a package may use, plus the odd cases
// (data descriptor, a flipped CRC, an encrypted flag) that no archiving tool produces on demand.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testzip {

enum Method : std::uint16_t {
  Stored = 0,
  Deflate = 8,
  Deflate64 = 9,
  Bzip2 = 12,
  Lzma = 14,
  Zstd = 93,
  Xz = 95,
};

struct Entry {
  std::string name;
  std::string data;
  Method method = Deflate;
  bool data_descriptor = false;  // sizes and CRC after the data (general-purpose bit 3)
  bool bad_crc = false;          // record a CRC that does not match the data
  bool encrypted = false;        // set the encryption flag (the data stays plain)
  bool raw = false;              // `data` is already compressed for `method`
};

inline std::string compress(Method method, std::string_view in) {
  std::string out;
  switch (method) {
    case Stored:
    case Deflate64:  // never decoded: stored bytes under the method number
      return std::string(in);
    case Deflate: {
      z_stream zs{};
      if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      out.resize(deflateBound(&zs, in.size()) + 16);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }
    case Bzip2: {
      unsigned int len = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
      out.resize(len);
      if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                                   static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
      out.resize(len);
      return out;
    }
    case Lzma: {
      // ZIP's LZMA: version (2 bytes), properties size (2 bytes), the 5 property bytes, raw stream.
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, 6);
      lzma_stream s = LZMA_STREAM_INIT;
      if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma");
      std::string alone(in.size() + in.size() / 2 + 1024, '\0');
      s.next_in = reinterpret_cast<const uint8_t*>(in.data());
      s.avail_in = in.size();
      s.next_out = reinterpret_cast<uint8_t*>(alone.data());
      s.avail_out = alone.size();
      if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma");
      alone.resize(s.total_out);
      lzma_end(&s);
      out = std::string("\x09\x14\x05\x00", 4);
      out += alone.substr(0, 5);
      out += alone.substr(13);  // drop the .lzma header's 8-byte size field
      return out;
    }
    case Xz: {
      out.resize(lzma_stream_buffer_bound(in.size()));
      size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                  reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
      out.resize(pos);
      return out;
    }
    case Zstd: {
      out.resize(ZSTD_compressBound(in.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  throw std::runtime_error("method");
}

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

/// The bytes of a ZIP archive holding `entries` in order.
inline std::string build(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string packed = e.raw ? e.data : compress(e.method, e.data);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.bad_crc) crc ^= 0x5A5A5A5A;
    std::uint16_t flags = 0;
    if (e.encrypted) flags |= 1;
    if (e.method == Lzma) flags |= 2;  // end-of-stream marker present
    if (e.data_descriptor) flags |= 8;
    const std::uint16_t needed = e.method == Stored || e.method == Deflate ? 20 : 63;
    const auto offset = static_cast<std::uint32_t>(out.size());

    out += "PK\x03\x04";
    put16(out, needed);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);       // time
    put16(out, 0x5A21);  // date
    put32(out, e.data_descriptor ? 0 : crc);
    put32(out, e.data_descriptor ? 0 : static_cast<std::uint32_t>(packed.size()));
    put32(out, e.data_descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;
    if (e.data_descriptor) {
      out += "PK\x07\x08";
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(packed.size()));
      put32(out, static_cast<std::uint32_t>(e.data.size()));
    }

    central += "PK\x01\x02";
    put16(central, 0x0314);  // made by: Unix
    put16(central, needed);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x5A21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, (e.name.ends_with("/") ? 040755u : 0100644u) << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

/// `data` compressed with `method`, then its dictionary size raised to 4 GiB (LZMA and XZ only).
inline std::string huge_dictionary(Method method, std::string_view data) {
  std::string packed = compress(method, data);
  if (method == Lzma) {
    for (int i = 5; i < 9; ++i) packed[i] = '\xFF';
    return packed;
  }
  // XZ: stream header (12 bytes), then the block header: size, flags, optional sizes, then the
  // LZMA2 filter (id 0x21, one property byte: the dictionary code, 40 = 4 GiB - 1) and a CRC-32.
  const std::size_t header = 12, header_size = (static_cast<unsigned char>(packed[header]) + 1) * 4;
  std::size_t p = header + 2;
  const auto flags = static_cast<unsigned char>(packed[header + 1]);
  for (int field = 0; field < ((flags & 0x40) ? 1 : 0) + ((flags & 0x80) ? 1 : 0); ++field)
    while (static_cast<unsigned char>(packed[p++]) & 0x80) {
    }
  if (packed[p] != 0x21 || packed[p + 1] != 0x01) throw std::runtime_error("unexpected xz block header");
  packed[p + 2] = 40;
  const std::size_t crc_at = header + header_size - 4;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(packed.data() + header), static_cast<uInt>(header_size - 4)));
  for (int i = 0; i < 4; ++i) packed[crc_at + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return packed;
}

/// A package: info.toml with the given product and version texts, data.bin with `image`.
inline std::string package(std::string_view product, std::string_view version, std::string image,
                           Method method = Deflate) {
  std::string info = "product = \"" + std::string(product) + "\"\nversion = \"" + std::string(version) + "\"\n";
  return build({{"info.toml", info, method}, {"data.bin", std::move(image), method}});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write " + path.string());
}

}  // namespace testzip
