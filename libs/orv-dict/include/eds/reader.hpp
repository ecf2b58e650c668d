#pragma once
// Reader of electronic data sheets (CiA 306 EDS files): keeps the file and device information,
// the object records and the numbered comment lines; everything else is skipped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_common/error.hpp"

namespace eds {

/// One object or sub-object section.
struct EdsObject {
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  std::string name;
  /// DefaultValue, trimmed, not evaluated.
  std::string default_value;
  std::optional<std::string> low_limit;
  std::optional<std::string> high_limit;
  /// ParameterName given in a section whose name has no "sub".
  std::optional<std::string> object_name;
  /// No key of the file sets it.
  std::optional<std::string> unit;
  std::optional<std::uint8_t> sub_number;
  /// The CiA 306 type code.
  std::uint16_t data_type_code = 0;
  bool pdo_mapping = false;
  /// ro 0, wo 1, rw 2, rww 3, rwr 4, anything else 5 (not the AccessType codes).
  std::uint8_t access_code = 5;
  std::uint8_t object_type = 0;

  bool operator==(const EdsObject&) const = default;
};

/// A parsed EDS file. Objects are keyed "{:04X}" (sub-index 0) or "{:04X}sub{:02X}".
struct EdsFile {
  std::map<std::string, std::string> file_info;
  std::map<std::string, std::string> device_info;
  std::map<std::string, EdsObject> objects;
  std::map<std::uint32_t, std::string> comments;
  /// Object sections (and compact elements) past kMaxObjects, which the file holds but the reader
  /// left out: a load that reports them is a partial one.
  std::size_t objects_left_out = 0;
  /// What the file's own object lists ([MandatoryObjects], [OptionalObjects],
  /// [ManufacturerObjects]) say it holds but it does not: a file cut short leaves these behind.
  /// (SubNumber is no such list: published files give more than they hold.)
  struct Gaps {
    /// Indexes named in an object list without a section of their own, ascending.
    std::vector<std::uint16_t> unlisted_objects;
    /// Entries that a list's SupportedObjects counts but the list does not hold.
    std::size_t list_entries = 0;
    /// The object section ("1018sub01") in which the text stops inside a line (no line feed after
    /// a key without "=" or without its value): a file cut there.
    std::optional<std::string> cut_in;
    /// Objects left out because what the file says of them cannot be read (a CompactSubObj
    /// outside 0..254), ascending.
    std::vector<std::uint16_t> unreadable_objects;
    /// Object records left out because a value of theirs is none of its kind, each as "0x6040" or
    /// "0x1A00:03", ascending: a DataType or AccessType that names none; a LowLimit above the
    /// HighLimit; a DefaultValue that is no value of its type (a number past its width).
    std::vector<std::string> bad_types;
    std::vector<std::string> bad_limits;
    std::vector<std::string> bad_defaults;
    bool empty() const {
      return unlisted_objects.empty() && list_entries == 0 && !cut_in && unreadable_objects.empty() && bad_types.empty() &&
             bad_limits.empty() && bad_defaults.empty();
    }
    bool operator==(const Gaps&) const = default;
  } gaps;
};

/// Limits on what one file can make the reader hold; what lies beyond is skipped.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;
inline constexpr std::size_t kMaxObjects = 65536;
inline constexpr std::size_t kMaxComments = 65536;
inline constexpr std::size_t kMaxInfoKeys = 4096;

/// The key of index:sub in `EdsFile::objects`.
std::string object_key(std::uint16_t index, std::uint8_t sub_index);

/// Reads a whole regular file. The only error is "无法读取文件: <reason>" (missing, unreadable, not
/// a regular file, too large, not valid UTF-8 outside [Comments]).
orv_common::Result<EdsFile> parse_eds(const std::filesystem::path& path);

/// Parses EDS text held in memory; fails only when it is not valid UTF-8, holds a NUL byte or is
/// too large. The comment lines are not used, so bytes that are not UTF-8 there (a DOS code page)
/// are read as U+FFFD instead of refusing the file.
orv_common::Result<EdsFile> parse_eds_text(std::string_view text);

/// A number of the type with CiA 306 code 0x01..0x07 (BOOLEAN to UNSIGNED32): decimal with an
/// optional "-" for the signed types, or "0x" hexadecimal (two's complement of the type's width
/// for the signed ones); none when it is no number or lies past the type.
std::optional<std::int64_t> parse_eds_value(std::string_view text, std::uint16_t type_code);

/// An EDS number: "0x" hexadecimal, else decimal, else hexadecimal without prefix; none for
/// "$…", signs other than a leading "+", or values past 32 bits.
std::optional<std::uint32_t> parse_eds_int(std::string_view text);

/// A value that may be written "$NODEID+x" / "x+$NODEID" / "$NODEID-x" / "$NODEID" ("$NODEID" in
/// any case); 0 when no number.
std::uint32_t eval_node_id_expr(std::string_view text, std::uint8_t node_id);

}  // namespace eds
