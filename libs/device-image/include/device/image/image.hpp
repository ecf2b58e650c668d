#pragma once
// What the studio knows of one node: per object the value with its provenance. A value is the
// device's only when the device sent it (a read) or confirmed it (a write acknowledged); a write on
// its way, a refusal and a value made unknown by a boot-up or a reset are kept apart from it, so a
// view can mark what the device did not confirm. Pure: answers, sends and bus events come in with
// their time, views ask.
//
//   device::image::DeviceImage img;
//   img.write_sent({0x2010, 0}, 7, now);        // pending 7, the device's value unchanged
//   img.answer({0x2010, 0}, Answer::write_ok(), now);  // written 7
//   img.boot_up(Reset::Node, now);              // unknown again until read
//
// Its PDO record holds each PDO as the device holds it (read, or written and acknowledged); a
// user's edit is never in it, and a description (an EDS) never reaches it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/pdo.hpp"

namespace device::image {

using Instant = std::chrono::steady_clock::time_point;

struct Key {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  auto operator<=>(const Key&) const = default;
};

enum class Source : std::uint8_t {
  Unknown,  ///< never read, or no longer known (see Value::unknown_why)
  Read,     ///< the device sent it
  Written,  ///< the studio wrote it and the device acknowledged it
  Refused,  ///< the device refused the last request (Value::abort); a value it held before stays beside
  Pending,  ///< a write is on its way; the value the device held before stays beside
};

enum class Unknown : std::uint8_t {
  NeverRead,
  BootUp,     ///< the node booted (power, or a Reset Node)
  ResetComm,  ///< the communication objects went back to their defaults
  NoAnswer,   ///< a write went unanswered: it may or may not have landed
};

/// What the device said to a request.
struct Answer {
  bool read = false;
  enum class Status : std::uint8_t { Ok, NoAnswer, Abort } status = Status::Ok;
  std::uint32_t value = 0;  ///< a read's value, an abort's code
  static Answer read_ok(std::uint32_t v) { return {true, Status::Ok, v}; }
  static Answer write_ok() { return {false, Status::Ok, 0}; }
  static Answer refused(bool read, std::uint32_t code) { return {read, Status::Abort, code}; }
  static Answer unanswered(bool read) { return {read, Status::NoAnswer, 0}; }
};

struct Value {
  Source source = Source::Unknown;
  /// The device's value, when it ever sent or confirmed one (kept under a pending write or a refusal,
  /// dropped by a boot-up or reset).
  std::optional<std::uint32_t> raw{};
  std::optional<std::vector<std::uint8_t>> bytes{};  ///< a segmented read's bytes
  std::optional<std::uint32_t> pending{};            ///< the write on its way
  std::uint32_t abort = 0;                           ///< Refused: the code
  bool refused_write = false;                        ///< Refused: a write, not a read
  Unknown unknown_why = Unknown::NeverRead;
  Source before_write = Source::Unknown;  ///< under a pending write
  Instant at{};  ///< of the last change
  /// The device sent or confirmed the value now held.
  bool confirmed() const { return source == Source::Read || source == Source::Written; }
  bool operator==(const Value&) const = default;
};

enum class Reset : std::uint8_t { Node, Communication };

/// One PDO as the device holds it.
struct HeldPdo {
  Source source = Source::Unknown;  ///< Read, Written, or Unknown (see unknown_why)
  Unknown unknown_why = Unknown::NeverRead;
  data::PdoConfig config{};                 ///< only when the source is Read or Written
  std::optional<data::PdoConfig> writing{};  ///< a write of the whole PDO on its way
  Instant at{};
  bool confirmed() const { return source == Source::Read || source == Source::Written; }
  bool operator==(const HeldPdo&) const = default;
};

class DeviceImage {
 public:
  /// A write leaves for the device: pending until its answer.
  void write_sent(Key k, std::uint32_t raw, Instant now);
  /// The device's answer to the request for `k`; false when no request of that kind was known
  /// (a write answer with no write on its way changes nothing).
  bool answer(Key k, const Answer& a, Instant now);
  /// A write that never reached the device (a busy gateway ran nothing): its pending goes, and
  /// what stood before it stands again.
  void not_run(Key k, Instant now);
  /// A segmented read's bytes.
  void uploaded(Key k, std::vector<std::uint8_t> bytes, Instant now);
  /// The node booted: every value goes back to unknown, only the communication objects
  /// (0x1000-0x1FFF) after a Reset Communication; the PDO record after either. Writes on their way
  /// are dropped.
  void boot_up(Reset r, Instant now);
  /// The port closed or the node went: nothing it said still holds.
  void forget(Instant now);

  /// The device sent PDO `p` (its communication index is the key).
  void pdo_read(const data::PdoConfig& p, Instant now);
  /// The device acknowledged PDO `p` written (a sidebar write of one of its parameters included).
  void pdo_written(const data::PdoConfig& p, Instant now);
  /// A write of the whole PDO `p` leaves: the device's record stands until its answer.
  void pdo_write_sent(const data::PdoConfig& p, Instant now);
  /// The write of `comm_index` sent by pdo_write_sent ended: acknowledged whole, it is the device's;
  /// refused in any part, the record stays as it was. False with no such write on its way.
  bool pdo_write_answered(std::uint16_t comm_index, bool acknowledged, Instant now);
  /// The record of the PDO at `comm_index`; none when the device never said anything of it.
  const HeldPdo* pdo(std::uint16_t comm_index) const;
  /// The PDO as the device holds it, when it sent or confirmed it.
  std::optional<data::PdoConfig> device_pdo(std::uint16_t comm_index) const;
  const std::map<std::uint16_t, HeldPdo>& pdos() const { return pdos_; }

  Value value(Key k) const;
  bool confirmed(Key k) const { return value(k).confirmed(); }
  /// The device's value when it is confirmed.
  std::optional<std::uint32_t> device_value(Key k) const;
  const std::map<Key, Value>& values() const { return values_; }

 private:
  std::map<Key, Value> values_;
  std::map<std::uint16_t, HeldPdo> pdos_;
};

/// One image per port and node.
class Images {
 public:
  DeviceImage& node(const std::string& port, std::uint8_t id) { return ports_[port][id]; }
  const DeviceImage* find(const std::string& port, std::uint8_t id) const;
  void drop_port(const std::string& port) { ports_.erase(port); }

 private:
  std::map<std::string, std::map<std::uint8_t, DeviceImage>> ports_;
};

}  // namespace device::image
