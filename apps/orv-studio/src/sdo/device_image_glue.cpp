// The device image's App side: answers and boot-ups go in, and the target's rows follow what the
// device confirmed.

#include <algorithm>

#include "app.hpp"
#include "sdo/sidebar.hpp"

namespace {
namespace img = device::image;
// The gateway's own time-out, sent as an abort: the node said nothing.
constexpr std::uint32_t kSdoProtocolTimeout = 0x05040000;
}  // namespace

img::DeviceImage& App::device_image(std::uint8_t node) { return conn.images.node(conn.port.path, node); }

const img::DeviceImage* App::device_image_of(std::uint8_t node) const {
  return conn.images.find(conn.port.path, node);
}

void App::take_answer_into_image(const canopen_gateway_sdk_codec::SdoResponse& r, bool read, bool busy) {
  // The gateway's own objects and a busy gateway (it ran nothing) say nothing of a node.
  if (r.node == 0) return;
  if (busy) {
    if (!read) device_image(r.node).not_run({r.index, r.sub}, now());
    return;
  }
  img::Answer a{read, img::Answer::Status::Ok, r.value};
  if (r.status == 1 || (r.status == 2 && r.value == kSdoProtocolTimeout)) a.status = img::Answer::Status::NoAnswer;
  else if (r.status != 0) a.status = img::Answer::Status::Abort;
  auto& image = device_image(r.node);
  if (!image.answer({r.index, r.sub}, a, now())) return;
  // A write the device took shows on its rows, however late its answer came and whoever sent it
  // (the node probe's heartbeat among them).
  if (!read && a.status == img::Answer::Status::Ok && dict.target.node_id() == r.node)
    if (const auto v = image.device_value({r.index, r.sub})) sdo::show_written_value(dict.od_entries, r.index, r.sub, *v);
}

void App::tell_channels_their_pdos() {
  if (!connected()) return;
  const auto tell = [&](std::uint8_t node) {
    const auto& pdos = pdo_list_of(node);
    auto& told = pdo_bus.told_layouts[{conn.port.path, node}];
    if (told == pdos) return;
    told = pdos;
    // A layout changes only what later frames carry: the channel answers it with nothing to do.
    drive_channel(node).tell(drive::channel::Layout{pdos, {}}, now());
  };
  for (const auto& n : dict.nodes)
    if (n.node_id != 0) tell(n.node_id);
  if (const auto t = dict.target.node_id()) tell(*t);
}

void App::forget_device_values(std::uint8_t node) {
  const auto sent = bridge.nmt_sent.find(node);
  const bool comm = sent != bridge.nmt_sent.end() && sent->second == NmtCommand::ResetComm;
  device_image(node).boot_up(comm ? img::Reset::Communication : img::Reset::Node, now());
  // After Reset Communication only the communication objects went back to their defaults.
  const auto reset = [comm](std::uint16_t index) { return !comm || (index >= 0x1000 && index <= 0x1FFF); };
  // The calibration page's results were read from the target: a drive that reset holds its stored
  // ones (or its defaults), so what was read before is no longer the drive's.
  if (!comm && dict.target.node_id() == node) {
    for (auto& slot : calib.motor_params) slot.reset();
    for (auto& slot : calib.sensor_params) slot.reset();
    for (auto& slot : calib.phase_params) slot.reset();
  }
  // The block page's monitor: the drive's last statusword dates from before it reset.
  if (auto& mon = scratch.monitor; mon.node_present && mon.node == node && mon.feedback) {
    mon.feedback = false;
    mon.mode_known = false;
    scratch.refresh_monitor();
  }
  if (const auto it = sidebar.od_polled.find(node); it != sidebar.od_polled.end())
    std::erase_if(it->second, [&](const auto& k) { return reset(k.first); });
  // The rows show the dictionary's defaults, marked not read, until the poll reads them again.
  const auto back_to_defaults = [&](auto&& set) {
    for (std::size_t i = 0; i < dict.od_defaults.size(); ++i)
      if (reset(dict.od_defaults[i].index)) set(i, dict.od_defaults[i]);
  };
  if (dict.target.node_id() == node) {
    back_to_defaults([&](std::size_t i, const data::OdEntry& d) {
      if (i < dict.od_entries.size() && dict.od_entries[i].index == d.index && dict.od_entries[i].sub_index == d.sub_index)
        dict.od_entries[i].default_value = d.default_value;
    });
    rebuild_od_view();
  } else if (const auto parked = dict.parked_states.find(node);
             parked != dict.parked_states.end() && parked->second.eds_name == dict.eds_name) {
    back_to_defaults([&](std::size_t i, const data::OdEntry& d) {
      if (i < parked->second.values.size()) parked->second.values[i] = d.default_value;
    });
  }
  sidebar.od_poll_needed = true;
}

void App::keep_device_values(std::uint8_t node) {
  const auto* image = device_image_of(node);
  if (!image) return;
  auto& polled = sidebar.od_polled[node];
  for (auto& e : dict.od_entries)
    if (const auto v = image->device_value({e.index, e.sub_index}); v && e.data_type.is_scalar()) {
      e.default_value = data::format_scalar(e.data_type, *v);
      polled.insert({e.index, e.sub_index});
    }
}
