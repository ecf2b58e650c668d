#pragma once
// The fourteen block kinds of the block language and their static specs: name key, category,
// shape, header segments and field defaults. Everything else in the language reads this table.
//
//   const auto& s = scratch::document::spec(BlockKind::ControlWait);   // s.label_key "scratch.block.wait"
//   field_is_decimal(BlockKind::ControlWait, "secs", fields);         // true

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scratch::document {

/// The number is the kind's row in the block table that `spec(kind)` reads; the document name is
/// `name(kind)`.
enum class BlockKind : std::uint8_t {
  EventWhenFlagClicked = 0,
  ControlWait = 1,
  ControlRepeat = 2,
  ControlForever = 3,
  MotorEnable = 4,
  MotorDisable = 5,
  MotorFaultReset = 6,
  MotorSetMode = 7,
  MotionSetTarget = 8,
  MotionSetTrajectory = 9,
  MotionStart = 10,
  MotionStop = 11,
  MotionWaitFor = 12,
  SensorReadStatus = 13,
};
inline constexpr std::size_t kBlockKindCount = 14;

/// Palette groups, in palette order.
enum class BlockCategory : std::uint8_t { Event = 0, Control = 1, Motor = 2, Motion = 3, Monitor = 4 };

/// Hat starts a script (nothing above it); CBlock also owns a body chain.
enum class BlockShape : std::uint8_t { Hat = 0, Stack = 1, CBlock = 2 };

/// A block's field values, keyed by the kind's static field names. Whole-number fields hold
/// whole numbers; a double keeps every 32-bit integer a target object takes exactly.
using Fields = std::map<std::string, double, std::less<>>;

/// One choice of a dropdown: its label key and the value it stores.
struct DropdownOption {
  std::string_view label_key;
  double value = 0;
  bool operator==(const DropdownOption&) const = default;
};

/// One item of a block header.
struct Segment {
  struct Text {
    std::string_view key;  ///< translation key
    bool operator==(const Text&) const = default;
  };
  struct Number {
    std::string_view field;
    bool operator==(const Number&) const = default;
  };
  struct Dropdown {
    std::string_view field;
    std::span<const DropdownOption> options;
    bool operator==(const Dropdown& o) const {
      return field == o.field && options.data() == o.options.data() && options.size() == o.options.size();
    }
  };
  struct NodePicker {
    std::string_view field;
    bool operator==(const NodePicker&) const = default;
  };
  using Variant = std::variant<Text, Number, Dropdown, NodePicker>;

  Variant v;

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  /// The field a value segment edits; none for Text.
  std::optional<std::string_view> field() const;
  bool operator==(const Segment&) const = default;
};

/// A field's default value and whether it holds a fractional value (else a whole number).
struct FieldDefault {
  std::string_view name;
  double value = 0;
  bool decimal = false;
};

/// The static record of one kind.
struct BlockSpec {
  BlockKind kind{};
  std::string_view label_key;
  BlockCategory category{};
  BlockShape shape{};
  std::span<const Segment> segments;        ///< the full static list, in display order
  std::span<const FieldDefault> defaults;   ///< every field of the kind
};

/// The kind's spec (static, never fails).
const BlockSpec& spec(BlockKind kind);
/// The kind's document name ("event_whenflagclicked" …).
std::string_view name(BlockKind kind);
/// The kind of a document name, none for any other text.
std::optional<BlockKind> kind_from_name(std::string_view name);
/// Every kind in table order.
std::span<const BlockKind> all_kinds();

/// The header segments of a block: the static list, except for `motion_set_trajectory`, whose
/// value pairs follow its `profile` field.
std::vector<Segment> segments(BlockKind kind, const Fields& fields);

/// Whether a field is written as a decimal. `value` of `motion_set_target` is a whole number only
/// for target position (0x607A); a field the kind does not define counts as decimal.
bool field_is_decimal(BlockKind kind, std::string_view field, const Fields& fields);

/// The range of values a field takes, both ends included.
struct FieldLimit {
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool operator==(const FieldLimit&) const = default;
};

/// What a field takes beyond its decimal flag: `value` of `motion_set_target` what its target
/// object's type holds (INTEGER16 for 0x6071, INTEGER32 for the others), a whole-number field
/// the INTEGER32 range; none for the other decimal fields (any finite number).
std::optional<FieldLimit> field_limit(BlockKind kind, std::string_view field, const Fields& fields);

/// True when the kind has a NodePicker for the field (only `node` of the hat).
bool is_node_field(BlockKind kind, std::string_view field);

/// The options of the field's Dropdown segment, none when the field is no dropdown of the kind.
std::optional<std::span<const DropdownOption>> dropdown_options(BlockKind kind, std::string_view field);

/// The kind's own static name of a value field (Number, Dropdown or NodePicker), none otherwise.
std::optional<std::string_view> field_key(BlockKind kind, std::string_view field);

/// The category's translation key ("scratch.cat.event" …).
std::string_view label_key(BlockCategory category);
/// The category's heading in the current language (the key when the catalogue has none).
std::string label(BlockCategory category);

/// The kind's field defaults as a field map, as a new block receives them.
Fields default_fields(BlockKind kind);

}  // namespace scratch::document
