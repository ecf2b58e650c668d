#pragma once
// Data types, access rights, dictionary areas and CiA-402 modes, with the conversions between
// raw values, display texts and texts typed by the user.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace data {

/// The type of an object's value. The codes are ours, not the CiA 306 codes.
class DataType {
 public:
  enum Value : std::uint8_t {
    BOOLEAN = 0,
    UNSIGNED8 = 1,
    UNSIGNED16 = 2,
    UNSIGNED32 = 3,
    INTEGER8 = 4,
    INTEGER16 = 5,
    INTEGER32 = 6,
    REAL32 = 7,
    VISIBLE_STRING = 8,
    OCTET_STRING = 9,
    UNICODE_STRING = 10,
  };

  constexpr DataType() = default;
  constexpr DataType(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  /// The type of a code, none for codes above 10.
  static std::optional<DataType> from_code(std::uint8_t code);
  constexpr std::uint8_t code() const { return v_; }

  /// "BOOLEAN", "UNSIGNED8", … "UNICODE_STRING".
  std::string_view name() const;
  /// "BOOL", "U8", "U16", "U32", "I8", "I16", "I32", "REAL", "VSTR", "OSTR", "USTR".
  std::string_view short_name() const;
  /// Transfer size in bytes; 0 for the string types.
  std::uint16_t size() const;
  /// Width when mapped into a PDO (a BOOLEAN takes 8 bits); 0 for the string types.
  std::uint8_t pdo_bits() const;
  /// Codes 0 to 7: parseable from text and mappable into a PDO.
  constexpr bool is_scalar() const { return v_ <= REAL32; }
  constexpr bool is_signed_integer() const { return v_ == INTEGER8 || v_ == INTEGER16 || v_ == INTEGER32; }

 private:
  Value v_ = UNSIGNED32;
};

/// Access rights, named after the CiA 306 access texts.
enum class AccessType : std::uint8_t { Ro = 0, Rw = 1, Wo = 2, Rww = 3, Rwr = 4, Const = 5 };

/// The area of the dictionary an index belongs to.
enum class OdCategory : std::uint8_t { Communication = 0, DriveProfile = 1, Manufacturer = 2 };

/// 0x1000–0x1FFF Communication, 0x6000–0x9FFF DriveProfile, everything else Manufacturer.
constexpr OdCategory category_of(std::uint16_t index) {
  if ((index & 0xF000) == 0x1000) return OdCategory::Communication;
  if (index >= 0x6000 && index <= 0x9FFF) return OdCategory::DriveProfile;
  return OdCategory::Manufacturer;
}

/// Whether the object holds a COB-ID, which engineers read in hexadecimal: SYNC (0x1005), TIME
/// (0x1012), EMCY (0x1014), the SDO channels (0x1200–0x12FF sub 1 and 2) and the PDOs (0x1400–0x15FF
/// and 0x1800–0x19FF sub 1).
constexpr bool is_cob_id(std::uint16_t index, std::uint8_t sub) {
  if (index == 0x1005 || index == 0x1012 || index == 0x1014) return sub == 0;
  if (index >= 0x1200 && index <= 0x12FF) return sub == 1 || sub == 2;
  if ((index >= 0x1400 && index <= 0x15FF) || (index >= 0x1800 && index <= 0x19FF)) return sub == 1;
  return false;
}

/// CiA-402 mode of operation (object 0x6060); the value is the CiA-402 mode number.
class OperationMode {
 public:
  enum Value : std::uint8_t {
    NONE = 0,
    PP = 1,
    VL = 2,
    PV = 3,
    PT = 4,
    HM = 6,
    IP = 7,
    CSP = 8,
    CSV = 9,
    CST = 10,
  };

  constexpr OperationMode() = default;
  constexpr OperationMode(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  /// 1–4 and 6–10 give that mode; every other number (0, 5, −1, 11 …) gives NONE.
  static constexpr OperationMode from_number(std::int64_t n) {
    if ((n >= 1 && n <= 4) || (n >= 6 && n <= 10)) return OperationMode(static_cast<Value>(n));
    return OperationMode(NONE);
  }
  constexpr std::int8_t number() const { return static_cast<std::int8_t>(v_); }

  /// "NONE", "PP", … "CST".
  std::string_view short_name() const;
  /// The translated label ("data.mode.*") in the current language.
  std::string label() const;

 private:
  Value v_ = NONE;
};

/// A parsed value: the 32-bit value and the byte count an SDO download carries (1, 2 or 4).
struct ValuePair {
  std::uint32_t value = 0;
  std::uint8_t size = 0;
  bool operator==(const ValuePair&) const = default;
};

/// The display text of a value received in a 32-bit word.
std::string format_scalar(DataType type, std::uint32_t raw);

/// The display text of a value received as bytes (strings decoded, scalars little-endian).
std::string format_value_bytes(DataType type, std::span<const std::uint8_t> bytes);

/// The value the user typed for `type`; none when the text is not acceptable (string types,
/// malformed numbers, a sign the type cannot carry, or a number outside the type's range).
std::optional<ValuePair> parse_value(std::string_view text, DataType type);
/// The decimal numbers parse_value takes for an integer type (BOOLEAN: 0 to 1); none for REAL32
/// and the string types.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_range(DataType type);

}  // namespace data
