/*
 * Tracks what is known of a node's values and PDOs as requests go out and answers come back.
 * write_sent marks a value pending without touching the value held, and then answer settles it or
 * not_run takes it back. The PDO record runs the same way through pdo_write_sent and
 * pdo_write_answered. boot_up keeps entries but makes them unknown, while forget removes them.
 * Nothing here locks, so callers must not use one image from several threads at once.
 */
#include "device/image/image.hpp"

namespace device::image {

void DeviceImage::write_sent(Key k, std::uint32_t raw, Instant now) {
  auto& v = values_[k];
  // A second write before the first is settled must not save Pending as the earlier state. After a
  // read of 5 and writes of 7 and 9, before_write is still Read and pending is 9.
  if (!v.pending) v.before_write = v.source;
  v.pending = raw;
  v.source = Source::Pending;
  v.at = now;
}

bool DeviceImage::answer(Key k, const Answer& a, Instant now) {
  auto it = values_.find(k);
  // A write answer needs a pending write, but a read answer may create the entry.
  if (!a.read && (it == values_.end() || !it->second.pending)) return false;
  auto& v = it != values_.end() ? it->second : values_[k];
  v.at = now;
  switch (a.status) {
    case Answer::Status::Ok:
      if (a.read) {
        // A read that crosses a write on its way says what the device held before it: the write
        // stays pending until its own answer.
        v.raw = a.value;
        v.bytes.reset();
        if (!v.pending) v.source = Source::Read;
        else v.before_write = Source::Read;
      } else {
        // The value comes from pending, because write_ok carries only 0.
        v.raw = *v.pending;
        v.bytes.reset();
        v.pending.reset();
        v.source = Source::Written;
      }
      return true;
    case Answer::Status::Abort:
      if (!a.read) v.pending.reset();
      // A refused read leaves a write on its way alone; the write's own answer decides the source.
      if (v.pending) return true;
      v.source = Source::Refused;
      v.abort = a.value;
      v.refused_write = !a.read;
      return true;
    case Answer::Status::NoAnswer:
      if (a.read) {
        // Nothing learnt: what was known stays.
        return true;
      }
      // It may have landed or not: neither the old value nor the new one is the device's.
      v.pending.reset();
      v.raw.reset();
      v.bytes.reset();
      v.source = Source::Unknown;
      v.unknown_why = Unknown::NoAnswer;
      return true;
  }
  return false;
}

void DeviceImage::not_run(Key k, Instant now) {
  const auto it = values_.find(k);
  if (it == values_.end() || !it->second.pending) return;
  it->second.pending.reset();
  // write_sent left raw and bytes alone, so restoring the source is enough. If a read arrived
  // meanwhile, before_write is already Read.
  it->second.source = it->second.before_write;
  it->second.at = now;
}

void DeviceImage::uploaded(Key k, std::vector<std::uint8_t> bytes, Instant now) {
  auto& v = values_[k];
  v.bytes = std::move(bytes);
  // raw and bytes replace each other: a new upload drops the number, and a plain read drops the
  // bytes.
  v.raw.reset();
  v.at = now;
  if (!v.pending) v.source = Source::Read;
  else v.before_write = Source::Read;
}

void DeviceImage::boot_up(Reset r, Instant now) {
  for (auto& [k, v] : values_) {
    // After Reset Communication 0x2010 keeps its value, while 0x1400 is cleared.
    if (r == Reset::Communication && (k.index < 0x1000 || k.index > 0x1FFF)) continue;
    // This drops a pending write too, so an answer arriving late returns false.
    v = Value{};
    v.unknown_why = r == Reset::Node ? Unknown::BootUp : Unknown::ResetComm;
    v.at = now;
  }
  // The PDO parameters are communication objects: either reset puts them back to the device's own.
  for (auto& [index, p] : pdos_) {
    p = HeldPdo{};
    p.unknown_why = r == Reset::Node ? Unknown::BootUp : Unknown::ResetComm;
    p.at = now;
  }
}

void DeviceImage::forget(Instant) {
  values_.clear();
  pdos_.clear();
}

void DeviceImage::pdo_read(const data::PdoConfig& p, Instant now) {
  // A write on its way stays in writing, and its acknowledgement can still replace this config.
  auto& h = pdos_[p.comm_index];
  h.source = Source::Read;
  h.config = p;
  h.at = now;
}

void DeviceImage::pdo_written(const data::PdoConfig& p, Instant now) {
  auto& h = pdos_[p.comm_index];
  h.source = Source::Written;
  h.config = p;
  h.at = now;
}

void DeviceImage::pdo_write_sent(const data::PdoConfig& p, Instant now) {
  // For a PDO not seen before this creates a record with source Unknown, so pdo finds it while
  // device_pdo gives none.
  auto& h = pdos_[p.comm_index];
  h.writing = p;
  h.at = now;
}

bool DeviceImage::pdo_write_answered(std::uint16_t comm_index, bool acknowledged, Instant now) {
  const auto it = pdos_.find(comm_index);
  if (it == pdos_.end() || !it->second.writing) return false;
  auto& h = it->second;
  auto sent = std::move(*h.writing);
  // Cleared before looking at the outcome, so a refusal also ends the write and a second answer
  // returns false.
  h.writing.reset();
  h.at = now;
  if (acknowledged) {
    h.source = Source::Written;
    h.config = std::move(sent);
  }
  return true;
}

const HeldPdo* DeviceImage::pdo(std::uint16_t comm_index) const {
  const auto it = pdos_.find(comm_index);
  // The pointer stays valid while other entries are added, but not past forget.
  return it == pdos_.end() ? nullptr : &it->second;
}

std::optional<data::PdoConfig> DeviceImage::device_pdo(std::uint16_t comm_index) const {
  const auto* h = pdo(comm_index);
  if (!h || !h->confirmed()) return std::nullopt;
  return h->config;
}

Value DeviceImage::value(Key k) const {
  const auto it = values_.find(k);
  return it == values_.end() ? Value{} : it->second;
}

std::optional<std::uint32_t> DeviceImage::device_value(Key k) const {
  const auto it = values_.find(k);
  if (it == values_.end() || !it->second.confirmed()) return std::nullopt;
  // Can still be empty for a confirmed value: after uploaded only bytes are held. While a write is
  // pending the check above already gives none.
  return it->second.raw;
}

const DeviceImage* Images::find(const std::string& port, std::uint8_t id) const {
  const auto p = ports_.find(port);
  if (p == ports_.end()) return nullptr;
  const auto n = p->second.find(id);
  return n == p->second.end() ? nullptr : &n->second;
}

}  // namespace device::image
