// The one door of every send to a node: each SDO request, RPDO frame and NMT command goes to the
// link from here and into the node's channel log, so that the log holds all the studio sent.

#include <algorithm>

#include "app.hpp"
#include "drive/rpdo_writes.hpp"
#include "scratch/bridge/rpdo_plan.hpp"

namespace {
namespace ch = drive::channel;
}  // namespace

ch::DriveChannel& App::drive_channel(std::uint8_t node) {
  auto it = conn.channels.find(conn.port.path);
  if (it == conn.channels.end()) it = conn.channels.emplace(conn.port.path, ch::PortChannels(conn.port.path)).first;
  return it->second.node(node);
}

std::optional<std::uint32_t> App::last_streamed(std::uint8_t node, std::uint16_t index) const {
  const auto it = conn.channels.find(conn.port.path);
  const auto* channel = it == conn.channels.end() ? nullptr : it->second.find(node);
  if (!channel) return std::nullopt;
  const auto& sent = channel->sent();
  for (auto s = sent.rbegin(); s != sent.rend(); ++s)
    if (s->path == ch::Path::Stream && s->index == index) return s->value;
  return std::nullopt;
}

ch::Token App::send_sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                              std::uint32_t value) {
  conn.link->sdo_write(node, index, sub, size, value);
  auto& channel = drive_channel(node);
  channel.log_send(ch::Path::Sdo, index, sub, value, now());
  if (node == 0) return 0;
  const auto token = channel.door_request(true, {index, sub, size}, value, now());
  device_image(node).write_sent({index, sub}, value, now());
  return token;
}

ch::Token App::send_sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  // A read changes nothing in the drive: the log holds what was sent to it.
  conn.link->sdo_read(node, index, sub);
  return node != 0 ? drive_channel(node).door_request(false, {index, sub, 0}, 0, now()) : 0;
}

void App::cancel_sdo_requests(std::uint8_t node) {
  conn.link->cancel_sdo(node);
  // Their late answers are told apart from the next requests' (0: every node of the port).
  if (node != 0) {
    drive_channel(node).door_give_up(now());
    return;
  }
  if (const auto it = conn.channels.find(conn.port.path); it != conn.channels.end())
    for (auto& [id, channel] : it->second.channels()) channel.door_give_up(now());
}

void App::send_rpdo_frame(std::uint8_t node, const canopen_gateway_sdk_codec::RawCanFrame& frame,
                          const data::PdoConfig* pdo) {
  conn.link->send_can_batch(std::span(&frame, 1));
  if (sync.applied_us == 0) sync.frames_unsynced = true;
  log_rpdo_fields(node, frame, pdo, false, nullptr);
}

std::vector<data::PdoConfig> App::rpdos_as_written(std::uint8_t node) const {
  // A stream's set-point RPDO among them.
  return drive::with_rpdo_writes(pdo_list_of(node), [&](std::uint16_t index, std::uint8_t sub) { return motion.rpdo_written(node, index, sub); });
}

void App::log_rpdo_fields(std::uint8_t node, const canopen_gateway_sdk_codec::RawCanFrame& frame,
                          const data::PdoConfig* pdo, bool stream, const std::vector<data::PdoConfig>* pdos,
                          const std::string* port) {
  // Each field the RPDO maps: as packed, else by the node's RPDO of that COB-ID as the studio last
  // wrote it (of `pdos`, when given: rpdos_as_written).
  const auto path = stream ? ch::Path::Stream : ch::Path::Rpdo;
  std::vector<data::PdoConfig> own;
  if (!pdo) {
    if (!pdos) pdos = &(own = rpdos_as_written(node));
    const auto it = std::find_if(pdos->begin(), pdos->end(), [&](const data::PdoConfig& p) {
      return p.kind == data::PdoKind::RPDO && (p.cob_id & 0x7FF) == (frame.id & 0x7FF);
    });
    if (it != pdos->end()) pdo = &*it;
  }
  auto& channel = port && !port->empty() && *port != conn.port.path
                      ? conn.channels.try_emplace(*port, ch::PortChannels(*port)).first->second.node(node)
                      : drive_channel(node);
  if (!pdo) {
    channel.log_send(path, 0, 0, frame.id, now());
    return;
  }
  const scratch::bridge::SetpointFrame f{frame.id & 0x7FF, frame.len, frame.data};
  for (const auto& m : pdo->mappings)
    if (const auto v = scratch::bridge::frame_value(*pdo, f, m.index, m.sub_index))
      channel.log_send(path, m.index, m.sub_index, *v, now());
}

void App::send_nmt_frame(std::uint8_t node, std::uint8_t command) {
  conn.link->send_nmt(node, command);
  // 0 addresses every node: each channel of the port logs it.
  if (node != 0) {
    drive_channel(node).log_send(ch::Path::Nmt, 0, 0, command, now());
    bridge.nmt_unseen[node] = {now(), 0};
    return;
  }
  if (const auto it = conn.channels.find(conn.port.path); it != conn.channels.end())
    for (auto& [id, channel] : it->second.channels()) channel.log_send(ch::Path::Nmt, 0, 0, command, now());
}

void App::send_lss_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame) {
  // LSS addresses no node ID: the slaves on the bus answer by their identity.
  conn.link->send_can(frame);
}

void App::send_sync_frame() {
  canopen_gateway_sdk_codec::RawCanFrame sync{};
  sync.id = 0x080;
  sync.len = 0;
  conn.link->send_can(sync);
}

void App::note_unanswered_write(std::uint16_t index, std::uint8_t sub) {
  const auto node = dict.target.node_id();
  const bool rpdo_param = (index >= 0x1400 && index <= 0x15FF && sub == 1) || (index >= 0x1600 && index <= 0x17FF && sub == 0);
  if (node && *node != 0 && rpdo_param) motion.unanswered(*node, index, sub);
}
