// Well-formed gateway frames as the link hands them to the studio, in any order and number, with
// time passing between: node events, CAN frame batches (TPDOs of the target and of others, LSS
// answers), single frames, SDO answers (also to what the studio asked) and picks of the target.
// Frames past their ranges reach the studio as the link reports them (a frame error). Checks that
// what the window shows stays in range and that no frame writes more than a few log lines.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "fuzz_input.hpp"
#include "app.hpp"
#include "fuzz_studio.hpp"
#include "orv_common/i18n.hpp"

namespace codec = canopen_gateway_sdk_codec;
namespace sdk = canopen_gateway_sdk;

namespace {

using fuzz::Input;

codec::RawCanFrame can_frame(Input& in) {
  codec::RawCanFrame f;
  // Mostly the identifiers the studio decodes: TPDOs, heartbeats, emergencies, LSS answers.
  static constexpr std::uint16_t kBases[] = {0x180, 0x280, 0x380, 0x480, 0x700, 0x080, 0x7E4, 0x580};
  const auto pick = in.u8();
  f.id = pick < 0xC0 ? kBases[pick % 8] + (in.u8() & 0x7F) : in.u16();
  f.len = in.u8();
  f.timestamp_us = in.u32();
  for (auto& b : f.data) b = in.u8();
  return f;
}

void deliver(App& app, sdk::Event e) { app.handle_bus_event(e); }

void out_of_range(App& app, std::uint8_t cmd, std::uint32_t value) {
  codec::DecodeError err;
  err.kind = codec::DecodeError::Kind::OutOfRange;
  err.command = cmd;
  err.value = value;
  deliver(app, sdk::Event::FrameError{err});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::english();
  fuzz::Studio studio;
  auto& app = studio.app;
  auto& now = studio.now;
  auto& link = studio.link;
  std::size_t lines = 0;
  app.shell.log_tap = [&](const std::string&) { ++lines; };
  app.conn.port = PortState::connected("/dev/fuzz");
  data::NodeInfo first;
  first.node_id = 5;
  first.state = data::NodeState::PreOperational;
  app.dict.nodes.push_back(first);
  app.dict.target = NodeTarget::known(5);

  Input in{data, size};
  while (in.more()) {
    const std::size_t lines_before = lines;
    switch (in.u8() % 8) {
      case 0: {
        const std::uint32_t word = static_cast<std::uint32_t>(in.u8() % 6) << 24 | std::uint32_t{in.u8()} << 16 | in.u16();
        if (const auto bad = codec::node_event_out_of_range(word))
          out_of_range(app, codec::cmd::kNodeEvent, *bad);
        else
          deliver(app, sdk::Event::NodeEvent{word});
        break;
      }
      case 1: {
        codec::CanFrames batch;
        const std::size_t n = 1 + in.u8() % 23;
        for (std::size_t i = 0; i < n; ++i) batch.frames.push_back(can_frame(in));
        batch.tx_fifo_level = in.u8() < 0xF0 ? in.u8() % 129 : in.u16();
        if (const auto bad = codec::out_of_range(batch))
          out_of_range(app, codec::cmd::kCanFrames, *bad);
        else
          deliver(app, sdk::Event::CanFrames{batch.frames, batch.tx_fifo_level, 0, now});
        break;
      }
      case 2: {
        const auto f = can_frame(in);
        if (const auto bad = codec::out_of_range(f))
          out_of_range(app, codec::cmd::kCanFrame, *bad);
        else
          deliver(app, sdk::Event::CanFrame{f});
        break;
      }
      case 3: {
        codec::SdoResponse r;
        r.node = in.u8() % 130;
        r.index = in.u16();
        r.sub = in.u8();
        r.status = in.u8() % 4;
        r.value = in.u32();
        if (const auto bad = codec::out_of_range(r))
          out_of_range(app, codec::cmd::kSdoResponse, *bad);
        else
          deliver(app, sdk::Event::SdoResponse{r});
        break;
      }
      case 4: {
        // The answer to the last read or write the studio sent, with any status and value.
        unsigned node = 0, index = 0, sub = 0;
        for (auto it = link->calls.rbegin(); it != link->calls.rend(); ++it)
          if (std::sscanf(it->c_str(), "sdo_read %u 0x%x:%x", &node, &index, &sub) == 3 ||
              std::sscanf(it->c_str(), "sdo_write %u 0x%x:%x", &node, &index, &sub) == 3)
            break;
        codec::SdoResponse r;
        r.node = static_cast<std::uint8_t>(node);
        r.index = static_cast<std::uint16_t>(index);
        r.sub = static_cast<std::uint8_t>(sub);
        r.status = in.u8() % 3;
        r.value = in.u8() < 0x80 ? in.u8() : in.u32();
        deliver(app, sdk::Event::SdoResponse{r});
        break;
      }
      case 5:
        now += std::chrono::milliseconds(in.u16() % 5000);
        app.update(Message::Tick{});
        if (app.fast_tick_wanted()) app.update(Message::FastTick{});
        break;
      case 6: {
        const auto node = static_cast<std::uint8_t>(in.u8() % 128);
        app.update(Message::SelectNode{node == 0 ? NodeTarget{} : NodeTarget::known(node)});
        break;
      }
      case 7:
        now += std::chrono::milliseconds(5);
        app.update(Message::FastTick{});
        break;
    }
    // A frame says a few lines at most; a flood is folded, never written line by line.
    if (lines - lines_before > 64) std::abort();
    if (app.online_count() > 127) std::abort();
    for (const auto& n : app.dict.nodes)
      if (n.node_id < 1 || n.node_id > 127) std::abort();
    if (app.sync.tx_fifo_last > codec::kTxFifoSlots || app.sync.tx_fifo_stats.peak > codec::kTxFifoSlots) std::abort();
    if (link->calls.size() > 100000) link->calls.clear();
  }
  return 0;
}
