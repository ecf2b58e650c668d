#pragma once
// The PDO SDO queues' records: the manual read of the Read button, the automatic read of every
// PDO parameter after a node is chosen, and the write queue (one SDO download in flight), plus the
// pure list builders they use. The App methods that run them are in app.hpp (pdo/*.cpp).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "data/pdo.hpp"
#include "data/pdo_write.hpp"

namespace pdo {
using Instant = std::chrono::steady_clock::time_point;
}  // namespace pdo

/// One read of a PDO parameter (manual read and automatic sync).
struct PdoReadRequest {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::size_t position = 0;  ///< the PDO in `App.pdo_configs` the value belongs to
  bool is_mapping = false;   ///< the mapping parameter (sub 0 = entry count, k = entry k)
  bool operator==(const PdoReadRequest&) const = default;
};

/// The manual PDO read of the Read button; `active` false = idle.
struct PdoReadWatch {
  bool active = false;
  std::deque<PdoReadRequest> queue;    ///< the front is the read in flight
  std::uint32_t answered = 0;          ///< reads answered (failures included)
  std::uint32_t total = 0;             ///< reads asked for; grows as entry reads join
  std::optional<pdo::Instant> last_sent;
  std::uint8_t node = 0;               ///< the node read from (the target when the read started)
  std::optional<pdo::Instant> busy_retry_at{};  ///< end of a gateway-busy back-off of the front
  std::uint8_t busy_retries = 0;              ///< busy aborts of the front
  bool operator==(const PdoReadWatch&) const = default;
};

/// The automatic PDO sync reads of one node.
struct AutoPdoSyncQueue {
  std::uint8_t node = 0;
  std::deque<PdoReadRequest> reads;
  std::optional<pdo::Instant> head_sent_at;
  std::optional<pdo::Instant> busy_retry_at{};  ///< end of a gateway-busy back-off of the head
  std::uint8_t busy_retries = 0;              ///< busy aborts of the head
  /// False for a re-read of mapping entries only: its end decides no setup.
  bool decide = true;
  /// The node refused the read of its statusword (0x6041, read last): no CiA-402 drive, whose set-up
  /// would map objects it lacks.
  bool no_statusword = false;
  bool operator==(const AutoPdoSyncQueue&) const = default;
};

/// What happens when a write queue completes.
enum class PdoWritePurpose : std::uint8_t {
  Manual = 0,           ///< the page's Write button
  AutoSetup = 1,        ///< the automatic PDO setup after a sync
  ScratchStream = 2,    ///< a block program's streaming RPDO set-up
  ScratchSetpoint = 3,  ///< a block program's set-point RPDO set-up
};

/// One SDO download of a PDO write sequence, for one node.
struct PdoWriteRequest {
  data::PdoWriteStep step;
  std::uint8_t node = 0;
  bool operator==(const PdoWriteRequest&) const = default;
};

/// The running PDO write sequence; never empty while it exists.
struct PdoWriteQueue {
  std::vector<std::uint8_t> nodes;         ///< distinct nodes of the requests, first appearance first
  std::deque<PdoWriteRequest> requests;    ///< the front is in flight
  pdo::Instant head_sent_at{};
  std::optional<pdo::Instant> busy_retry_at;  ///< end of a gateway-busy back-off
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint32_t failed = 0;
  PdoWritePurpose purpose = PdoWritePurpose::Manual;
  std::uint8_t busy_retries = 0;           ///< busy aborts of the front, saturating at 255
  std::string changes;                     ///< what the automatic setup changes, said again at its end
  std::string first_refusal;               ///< the first write the drive refused, with its reason
  /// The whole PDOs the steps put on the first node: the device's once every step is acknowledged.
  std::vector<data::PdoConfig> configs;
  bool operator==(const PdoWriteQueue&) const = default;
};

namespace pdo {

/// The reads of every PDO of `kind` in `pdos` (both kinds when none), in list order: an RPDO
/// gives comm:01, :02, :05 and map:00; a TPDO comm:01, :02, :03, :06, :05 and map:00.
std::vector<PdoReadRequest> read_requests(const std::vector<data::PdoConfig>& pdos,
                                          std::optional<data::PdoKind> kind);

/// Copies of the PDOs of `kind`, in list order.
std::vector<data::PdoConfig> configs_of_kind(const std::vector<data::PdoConfig>& pdos, data::PdoKind kind);

/// One request per step, in order, all for `node`.
std::vector<PdoWriteRequest> to_write_requests(const std::vector<data::PdoWriteStep>& steps, std::uint8_t node);

/// The fixed TPDO1 of the automatic setup for node `n`: 0x180 + n, transmission type 1,
/// statusword (16 bit) and mode display (8 bit).
data::PdoConfig auto_pdo_default_tpdo(std::uint8_t n);
/// The fixed RPDO1 for node `n`: 0x200 + n, transmission type 255, controlword (16 bit) and
/// modes of operation (8 bit).
data::PdoConfig auto_pdo_default_rpdo(std::uint8_t n);

/// Some enabled PDO of `kind` maps both objects the drive pages need (TPDO: 0x6041:00/16 and
/// 0x6061:00/8; RPDO: 0x6040:00/16 and 0x6060:00/8), whatever their order and data types.
bool has_drive_content(const std::vector<data::PdoConfig>& pdos, data::PdoKind kind);

}  // namespace pdo
