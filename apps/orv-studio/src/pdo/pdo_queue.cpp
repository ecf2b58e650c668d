/*
 * Builds the lists that the PDO reads and writes work through, and the two fixed PDO records of
 * the automatic setup, with a test for whether a drive's words are already mapped. The functions
 * keep no state and send nothing: they take configurations or steps and return new values, so the
 * caller owns the queueing and the timing.
 */
#include "pdo/pdo_queue.hpp"

#include <algorithm>

namespace pdo {

namespace {

using data::DataType;
using data::PdoConfig;
using data::PdoKind;
using data::PdoMappingEntry;

PdoConfig fixed_record(PdoKind kind, std::uint8_t n, std::uint32_t cob_id, std::uint16_t comm, std::uint8_t trans,
                       std::vector<PdoMappingEntry> mappings) {
  PdoConfig p;
  p.kind = kind;
  p.number = 1;
  p.enabled = true;
  p.cob_id = cob_id + n;
  p.comm_index = comm;
  // The mapping parameter lies 0x200 above its communication parameter: 0x1800 gives 0x1A00,
  // 0x1400 gives 0x1600.
  p.mapping_index = static_cast<std::uint16_t>(comm + 0x200);
  p.transmission_type = trans;
  p.mappings = std::move(mappings);
  return p;
}

bool maps(const PdoConfig& p, std::uint16_t index, std::uint8_t bits) {
  return std::any_of(p.mappings.begin(), p.mappings.end(), [&](const PdoMappingEntry& e) {
    // The length must match exactly, so a statusword entry cut to 8 bits does not count.
    return e.index == index && e.sub_index == 0 && e.bit_length == bits;
  });
}

}  // namespace

std::vector<PdoReadRequest> read_requests(const std::vector<data::PdoConfig>& pdos, std::optional<data::PdoKind> kind) {
  std::vector<PdoReadRequest> out;
  for (std::size_t i = 0; i < pdos.size(); ++i) {
    const auto& p = pdos[i];
    if (kind && p.kind != *kind) continue;
    // `i` is the place in the unfiltered list, because the reply handler uses it to index
    // `dict.pdo_configs`.
    const auto comm = [&](std::uint8_t sub) { out.push_back({p.comm_index, sub, i, false}); };
    comm(1);
    comm(2);
    if (p.kind == PdoKind::TPDO) {
      comm(3);
      comm(6);
    }
    comm(5);
    // The count goes last: its reply puts the entry reads at the front of the queue, ahead of the
    // next PDO's parameters.
    out.push_back({p.mapping_index, 0, i, true});
  }
  return out;
}

std::vector<data::PdoConfig> configs_of_kind(const std::vector<data::PdoConfig>& pdos, data::PdoKind kind) {
  std::vector<data::PdoConfig> out;
  std::copy_if(pdos.begin(), pdos.end(), std::back_inserter(out), [kind](const PdoConfig& p) { return p.kind == kind; });
  return out;
}

std::vector<PdoWriteRequest> to_write_requests(const std::vector<data::PdoWriteStep>& steps, std::uint8_t node) {
  std::vector<PdoWriteRequest> out;
  out.reserve(steps.size());
  for (const auto& s : steps) out.push_back({s, node});
  return out;
}

data::PdoConfig auto_pdo_default_tpdo(std::uint8_t n) {
  return fixed_record(PdoKind::TPDO, n, 0x180, 0x1800, 1,
                      {{"Statusword", 0x6041, 0, DataType::UNSIGNED16, 16}, {"Mode display", 0x6061, 0, DataType::INTEGER8, 8}});
}

data::PdoConfig auto_pdo_default_rpdo(std::uint8_t n) {
  return fixed_record(PdoKind::RPDO, n, 0x200, 0x1400, 255,
                      {{"Controlword", 0x6040, 0, DataType::UNSIGNED16, 16},
                       {"Modes of operation", 0x6060, 0, DataType::INTEGER8, 8}});
}

bool has_drive_content(const std::vector<data::PdoConfig>& pdos, data::PdoKind kind) {
  const std::uint16_t word = kind == PdoKind::TPDO ? 0x6041 : 0x6040;
  const std::uint16_t mode = kind == PdoKind::TPDO ? 0x6061 : 0x6060;
  // One PDO must hold both objects; the word in one and the mode in another gives false, as does
  // an empty list.
  return std::any_of(pdos.begin(), pdos.end(), [&](const PdoConfig& p) {
    return p.kind == kind && p.enabled && maps(p, word, 16) && maps(p, mode, 8);
  });
}

}  // namespace pdo
