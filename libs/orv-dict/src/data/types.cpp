/*
 * Describes the object data types and converts their values between raw bits, bytes and text. A
 * scalar travels as a 32-bit pattern with its size in bytes, with the least significant byte first
 * when it comes from a buffer. format_scalar and format_value_bytes call each other, but strings
 * go only one way and scalars only the other, so the exchange ends after one step. Parsing refuses
 * what does not fit the type instead of truncating it.
 */
#include "data/types.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "data/number.hpp"
#include "data/text.hpp"
#include "orv_common/i18n.hpp"

namespace data {

namespace {

// This table and the two below are indexed by type code, so their order must follow the DataType
// values and a new type needs an entry in each.
constexpr std::array<std::string_view, 11> kTypeNames = {
    "BOOLEAN",  "UNSIGNED8", "UNSIGNED16", "UNSIGNED32",     "INTEGER8",     "INTEGER16",
    "INTEGER32", "REAL32",   "VISIBLE_STRING", "OCTET_STRING", "UNICODE_STRING"};
constexpr std::array<std::string_view, 11> kTypeShort = {"BOOL", "U8",  "U16",  "U32",  "I8",  "I16",
                                                         "I32",  "REAL", "VSTR", "OSTR", "USTR"};
// 0 marks the string types, which have no fixed size.
constexpr std::array<std::uint16_t, 11> kTypeSizes = {1, 1, 2, 4, 1, 2, 4, 4, 0, 0, 0};
// Byte k is the PDO width of type code k.
constexpr std::uint64_t kPdoBits = 0x2020100820100808ull;

// The value's width in bits for the range checks of parse_value.
unsigned value_bits(DataType t) { return t == DataType::BOOLEAN ? 1u : t.size() * 8u; }

std::string format_real32(std::uint32_t raw) {
  // Reinterprets the bits without converting the number: 0x3FC00000 prints as 1.500.
  const float f = std::bit_cast<float>(raw);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  return fmt::format("{:.3f}", f);
}

// A typed REAL32: the decimal number in single precision, refused when it does not fit.
std::optional<ValuePair> parse_real32_decimal(std::string_view s) {
  const auto d = parse_real(s);
  if (!d || std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  const float f = static_cast<float>(*d);
  // A non-zero text that vanishes in single precision would send 0 instead of what was typed.
  if (*d != 0.0 && f == 0.0f) return std::nullopt;
  if (std::isinf(f)) return std::nullopt;
  return ValuePair{std::bit_cast<std::uint32_t>(f), 4};
}

}  // namespace

// The bound keeps each code inside the name and size tables, whose at() would throw past the end.
std::optional<DataType> DataType::from_code(std::uint8_t code) {
  if (code > UNICODE_STRING) return std::nullopt;
  return DataType(static_cast<Value>(code));
}

std::string_view DataType::name() const { return kTypeNames.at(v_); }
std::string_view DataType::short_name() const { return kTypeShort.at(v_); }
std::uint16_t DataType::size() const { return kTypeSizes.at(v_); }
std::uint8_t DataType::pdo_bits() const {
  // Needed before the shift: from code 8 on, it would reach 64 bits or more, which is undefined.
  if (!is_scalar()) return 0;
  return static_cast<std::uint8_t>(kPdoBits >> (8 * v_));
}

std::string_view OperationMode::short_name() const {
  switch (v_) {
    case NONE: return "NONE";
    case PP: return "PP";
    case VL: return "VL";
    case PV: return "PV";
    case PT: return "PT";
    case HM: return "HM";
    case IP: return "IP";
    case CSP: return "CSP";
    case CSV: return "CSV";
    case CST: return "CST";
  }
  // Reached only by a value outside the enumerators; it reads as NONE.
  return "NONE";
}

std::string OperationMode::label() const {
  switch (v_) {
    case PP: return i18n::translate("data.mode.pp");
    case VL: return i18n::translate("data.mode.vl");
    case PV: return i18n::translate("data.mode.pv");
    case PT: return i18n::translate("data.mode.pt");
    case HM: return i18n::translate("data.mode.hm");
    case IP: return i18n::translate("data.mode.ip");
    case CSP: return i18n::translate("data.mode.csp");
    case CSV: return i18n::translate("data.mode.csv");
    case CST: return i18n::translate("data.mode.cst");
    case NONE: break;
  }
  return i18n::translate("data.mode.none");
}

// Only the bits of the type's width count, the higher ones are ignored. For INTEGER16, 0xFFFE goes
// through the signed cast and prints as -2.
std::string format_scalar(DataType type, std::uint32_t raw) {
  switch (type) {
    case DataType::BOOLEAN: return (raw & 1u) ? "1" : "0";
    case DataType::UNSIGNED8: return fmt::format("{}", raw & 0xFFu);
    case DataType::UNSIGNED16: return fmt::format("{}", raw & 0xFFFFu);
    case DataType::UNSIGNED32: return fmt::format("{}", raw);
    case DataType::INTEGER8: return fmt::format("{}", static_cast<std::int8_t>(raw & 0xFFu));
    case DataType::INTEGER16: return fmt::format("{}", static_cast<std::int16_t>(raw & 0xFFFFu));
    case DataType::INTEGER32: return fmt::format("{}", static_cast<std::int32_t>(raw));
    case DataType::REAL32: return format_real32(raw);
    case DataType::VISIBLE_STRING:
    case DataType::OCTET_STRING:
    case DataType::UNICODE_STRING: {
      // Unpacked low byte first, the reverse of how format_value_bytes packs a scalar.
      const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
                                                 static_cast<std::uint8_t>(raw >> 16),
                                                 static_cast<std::uint8_t>(raw >> 24)};
      return format_value_bytes(type, bytes);
    }
  }
  return {};
}

std::string format_value_bytes(DataType type, std::span<const std::uint8_t> bytes) {
  switch (type) {
    case DataType::VISIBLE_STRING: {
      std::size_t n = 0;
      while (n < bytes.size() && bytes[n] != 0) ++n;
      const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), n);
      const std::string decoded = text::utf8_lossy(raw);
      // trim_end returns a view into decoded, so the text is copied before decoded goes away.
      return std::string(text::trim_end(decoded));
    }
    case DataType::OCTET_STRING: {
      std::string out;
      out.reserve(bytes.size() * 3);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
      }
      return out;
    }
    case DataType::UNICODE_STRING: {
      std::string out;
      // An odd last byte is not a full UTF-16 unit and is left out.
      const std::size_t units = bytes.size() / 2;
      for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = bytes[2 * i] | (char32_t{bytes[2 * i + 1]} << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
          const char32_t lo = bytes[2 * i + 2] | (char32_t{bytes[2 * i + 3]} << 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // extra increment steps over the low half.
            text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
            continue;
          }
        }
        // A surrogate without its partner has no valid UTF-8 form, so it becomes U+FFFD.
        text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
      }
      return out;
    }
    default: {
      std::uint32_t raw = 0;
      // Missing high bytes count as 0 and bytes past the fourth are ignored; an empty buffer reads
      // as 0.
      for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) raw |= std::uint32_t{bytes[i]} << (8 * i);
      return format_scalar(type, raw);
    }
  }
}

// No range for strings and REAL32. BOOLEAN gives 0 to 1, UNSIGNED8 0 to 255, INTEGER16 -32768 to
// 32767. The 64-bit shift is what makes the 32-bit types work.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_range(DataType type) {
  if (!type.is_scalar() || type == DataType::REAL32) return std::nullopt;
  const unsigned bits = value_bits(type);
  if (!type.is_signed_integer()) return std::pair<std::int64_t, std::int64_t>{0, (std::int64_t{1} << bits) - 1};
  const auto half = std::int64_t{1} << (bits - 1);
  return std::pair{-half, half - 1};
}

// Returns the raw pattern and its size in bytes. For INTEGER16, decimal -2 and hexadecimal FFFE
// both give 0xFFFE, while decimal 65534 is refused as out of range.
std::optional<ValuePair> parse_value(std::string_view input, DataType type) {
  if (!type.is_scalar()) return std::nullopt;
  const auto size = static_cast<std::uint8_t>(type.size());
  const unsigned bits = value_bits(type);
  const std::uint64_t pattern_max = (std::uint64_t{1} << bits) - 1;
  const auto typed = read_integer(input);
  if (typed && typed->hex) {
    // Hexadecimal is the raw pattern for every type, REAL32 and the signed types included.
    if (typed->magnitude > pattern_max) return std::nullopt;
    return ValuePair{static_cast<std::uint32_t>(typed->magnitude), size};
  }
  if (type == DataType::REAL32) return parse_real32_decimal(input);
  if (!type.is_signed_integer()) {
    const auto v = parse_integer(input, {0, static_cast<std::int64_t>(pattern_max)});
    if (!v) return std::nullopt;
    return ValuePair{static_cast<std::uint32_t>(*v), size};
  }
  const auto half = static_cast<std::int64_t>(std::uint64_t{1} << (bits - 1));
  const auto v = parse_integer(input, {-half, half - 1});
  if (!v) return std::nullopt;
  // The mask drops the sign extension: -2 as INTEGER8 becomes 0xFE.
  return ValuePair{static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v) & pattern_max), size};
}

}  // namespace data
