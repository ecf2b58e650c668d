/*
 * Talks to one device's bootloader: each command sends a frame through the runtime and then reads
 * the answer from the channel subscribed for the device's node, so one exchange must end before
 * the next begins. An upgrade runs info, memory blocks, finish and jump in that order and stops at
 * the first error. The steps share the progress record: the info step stores the device's data
 * there, and the later ones take page size, write base and jump address from it.
 */
#include "orv_maintain/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orv_maintain/client/protocol.hpp"
#include "orv_maintain/runtime.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain::client {

namespace p = protocol;
using orv_common::Error;
using orv_common::fail;
using Clock = std::chrono::steady_clock;

namespace {
Error with_context(Error e, const std::string& context) { return std::move(e).context(context); }
}  // namespace

IAPClient::IAPClient(RuntimeHandle runtime, async::Receiver<CanFrame> rx, std::uint32_t uuid, std::uint32_t version,
                     std::uint16_t product_id, std::uint8_t node, Waits waits)
    : runtime_(std::move(runtime)),
      rx_(std::move(rx)),
      uuid_(uuid),
      version_(version),
      product_id_(product_id),
      node_(node),
      waits_(waits) {}

// Subscribes before the client exists, so the node's frames are already being collected when the
// first request goes out. This closes an earlier channel of the same node, so an older client for
// it gets no more replies.
asio::awaitable<IAPClient> IAPClient::create(RuntimeHandle runtime, std::uint32_t uuid, std::uint32_t version,
                                             std::uint16_t product_id, std::uint8_t node, Waits waits) {
  auto rx = co_await runtime->subscribe(node);
  co_return IAPClient(std::move(runtime), std::move(rx), uuid, version, product_id, node, waits);
}

// Goes by node number, not by this client's own channel: after a newer client was created for the
// same node, it ends that one's subscription.
asio::awaitable<void> IAPClient::unsubscribe() { co_await runtime_->unsubscribe(node_); }

// The deadline is a fixed point in time, so skipped announcements do not extend the wait: with 500
// ms allowed and an announcement after 300 ms, 200 ms remain.
asio::awaitable<Result<CanFrame>> IAPClient::read_until(std::optional<Clock::time_point> deadline) {
  for (;;) {
    async::RecvResult<CanFrame> r;
    if (deadline) {
      r = co_await rx_.recv_until(*deadline);
    } else {
      auto v = co_await rx_.recv();
      r = v ? async::RecvResult<CanFrame>{async::RecvStatus::Value, std::move(v)}
            : async::RecvResult<CanFrame>{async::RecvStatus::Closed, std::nullopt};
    }
    switch (r.status) {
      case async::RecvStatus::Value:
        // The device keeps announcing itself while we talk to it; that is never the reply.
        if (p::is_reset(*r.value)) continue;
        co_return std::move(*r.value);
      case async::RecvStatus::TimedOut:
        co_return fail(tr("maint.err.read_timeout"));
      default:
        co_return fail(tr("maint.err.channel_closed"));
    }
  }
}

asio::awaitable<Result<CanFrame>> IAPClient::read_frame_timeout(Clock::duration wait) {
  co_return co_await read_until(Clock::now() + wait);
}

asio::awaitable<Result<CanFrame>> IAPClient::read_frame() { co_return co_await read_until(std::nullopt); }

// The hook runs before the write, so it also sees requests whose write then fails.
asio::awaitable<Result<void>> IAPClient::send(const CanFrame& frame) {
  if (on_request) on_request(frame);
  co_return co_await runtime_->write(frame);
}

// The first reply frame is matched against command and node and carries the acknowledgement; the
// following ones are taken as raw bytes in order of arrival.
asio::awaitable<Result<DeviceInfo>> IAPClient::get_device_info() {
  progress_.update([](auto& pr) { pr.state = state::ReadingInfo; });
  if (auto w = co_await send(p::request(p::Code::GetInfo, node_)); !w)
    co_return fail(with_context(std::move(w.error()), tr("maint.err.send", {{"cmd", "GET_INFO"}})));
  auto first = co_await read_frame_timeout(waits_.reply);
  if (!first) co_return fail(with_context(std::move(first.error()), tr("maint.err.reply_timeout", {{"cmd", "GET_INFO"}})));
  if (!p::is_reply_to(*first, p::Code::GetInfo, node_)) co_return fail(tr("maint.err.reply_mismatch", {{"cmd", "GET_INFO"}}));
  if (!p::is_ack(*first)) co_return fail(tr("maint.err.no_ack", {{"cmd", "GET_INFO"}}));

  std::vector<std::uint8_t> block(first->data().begin() + 1, first->data().end());
  const auto deadline = Clock::now() + waits_.info_continuation;
  // With 8-byte frames the first reply gives 7 bytes after the acknowledgement and four more give
  // up to 32, so at most 39 can be gathered. One deadline covers all four, and bytes past the
  // block's end are dropped.
  for (int allowance = 4; allowance > 0 && block.size() < p::kInfoBlockBytes; --allowance) {
    if (Clock::now() >= deadline) break;
    auto next = co_await read_until(deadline);
    if (!next) break;  // time-out or closed: judged by what was collected
    const auto d = next->data();
    const std::size_t take = std::min(d.size(), p::kInfoBlockBytes - block.size());
    block.insert(block.end(), d.begin(), d.begin() + take);
  }
  // Must come before the parse, whose fixed-size span needs the full block to be present.
  if (block.size() < p::kInfoBlockBytes) co_return fail(tr("maint.err.info_short", {{"n", std::to_string(block.size())}}));

  DeviceInfo info = p::parse_info_block(std::span<const std::uint8_t, p::kInfoBlockBytes>(block.data(), p::kInfoBlockBytes));
  info.uuid = uuid_;
  info.version = version_;
  info.product_id = product_id_;
  progress_.update([&](auto& pr) { pr.device_info = info; });
  co_return info;
}

// A valid reply holds the acknowledgement, the echoed index and a four-byte value, hence the
// minimum of 6 bytes. For index 1, the bytes 01 F4 01 00 00 after the acknowledgement give 500,
// low byte first.
asio::awaitable<Result<std::uint32_t>> IAPClient::read_setting(std::uint8_t index) {
  const std::uint8_t data[] = {index};
  if (auto w = co_await send(p::request(p::Code::ReadSettings, node_, data)); !w)
    co_return fail(with_context(std::move(w.error()), tr("maint.err.send", {{"cmd", "READ_SETTINGS"}})));
  auto r = co_await read_frame_timeout(waits_.reply);
  if (!r) co_return fail(with_context(std::move(r.error()), tr("maint.err.reply_timeout", {{"cmd", "READ_SETTINGS"}})));
  if (!p::is_reply_to(*r, p::Code::ReadSettings, node_)) co_return fail(tr("maint.err.reply_mismatch", {{"cmd", "READ_SETTINGS"}}));
  const auto d = r->data();
  if (d.size() < 6) co_return fail(tr("maint.err.settings_short"));
  if (d[0] != p::kAck) co_return fail(tr("maint.err.nack", {{"cmd", "READ_SETTINGS"}}));
  if (d[1] != index) co_return fail(tr("maint.err.index_mismatch"));
  co_return p::read_u32le(d.subspan(2));
}

namespace {
// Outer messages for the three ways an exchange can fail: write, wait and refusal. Only nack has
// no fallback, so whoever builds one must fill it in.
struct Texts {
  std::string send;  // empty: the error passes unchanged
  std::string read;
  std::string nack;
};
// Leaves send and read empty, so a write error or time-out reaches the caller without the
// command's name.
Texts failed_texts(std::string_view cmd) {
  Texts t;
  t.nack = tr("maint.err.cmd_failed", {{"cmd", std::string(cmd)}});
  return t;
}
Texts exchange_texts(std::string_view cmd) {
  const std::string c(cmd);
  return {tr("maint.err.send", {{"cmd", c}}), tr("maint.err.reply_timeout", {{"cmd", c}}), tr("maint.err.nack", {{"cmd", c}})};
}
}  // namespace

// One request and its acknowledgement, with the operation's texts.
static asio::awaitable<Result<void>> ack_exchange(IAPClient& c, Result<void> written, Texts t,
                                                  std::chrono::milliseconds wait) {
  if (!written) co_return fail(!t.send.empty() ? with_context(std::move(written.error()), t.send) : std::move(written.error()));
  // The next frame that is not an announcement is taken as the answer, so no other request may be
  // outstanding.
  auto r = co_await c.read_frame_timeout(wait);
  if (!r) co_return fail(!t.read.empty() ? with_context(std::move(r.error()), t.read) : std::move(r.error()));
  if (!p::is_ack(*r)) co_return fail(t.nack);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> IAPClient::write_setting(std::uint8_t index, std::uint32_t value) {
  auto w = co_await send(p::write_settings(node_, index, value));
  co_return co_await ack_exchange(
      *this, std::move(w), exchange_texts("WRITE_SETTINGS"),
      waits_.reply);
}

asio::awaitable<Result<void>> IAPClient::save_settings() {
  auto w = co_await send(p::request(p::Code::SaveSettings, node_));
  co_return co_await ack_exchange(
      *this, std::move(w), exchange_texts("SAVE_SETTINGS"),
      waits_.reply);
}

asio::awaitable<Result<void>> IAPClient::flash_led() {
  auto w = co_await send(p::request(p::Code::FlashLed, node_));
  co_return co_await ack_exchange(*this, std::move(w),
                                  exchange_texts("FLASH_LED"),
                                  waits_.reply);
}

// Success depends on the acknowledgement alone: the filters are cleared afterwards and an error
// there is dropped. An unset may_clear_filters counts as permission.
asio::awaitable<Result<void>> IAPClient::jump(std::uint32_t address) {
  auto w = co_await send(p::jump_to_app(node_, address));
  auto r = co_await ack_exchange(*this, std::move(w), failed_texts("JUMP_TO_APP"), waits_.jump);
  if (!r) co_return r;
  // The device has left its bootloader; the tunnel no longer needs to pass its frames.
  if (!may_clear_filters || may_clear_filters()) (void)co_await runtime_->disable_iap_filters();
  co_return Result<void>{};
}

// ---- the upgrade ---------------------------------------------------------------------------------

asio::awaitable<Result<void>> IAPClient::write_chunk(const firmware::FirmwareChunk& chunk, std::uint32_t address) {
  const auto length = static_cast<std::uint32_t>(chunk.length);
  auto w = co_await send(p::write_memory(node_, address, length));
  // A named local: a braced temporary handed to a coroutine is freed twice by this compiler.
  Texts wm;
  wm.nack = tr("maint.err.write_memory", {{"n", std::to_string(chunk.index)}});
  if (auto r = co_await ack_exchange(*this, std::move(w), std::move(wm), waits_.reply); !r)
    co_return r;
  // Each piece waits for its own acknowledgement before the next goes out: a 20-byte chunk is sent
  // as 8, 8 and 4 bytes from offsets 0, 8 and 16.
  for (std::uint64_t offset = 0; offset < chunk.length;) {
    const auto n = std::min<std::uint64_t>(8, chunk.length - offset);
    auto wd = co_await send(p::request(p::Code::WriteMemoryData, node_, std::span(chunk.data).subspan(offset, n)));
    Texts t;
    t.nack = tr("maint.err.write_memory_data", {{"n", std::to_string(chunk.index)}, {"offset", std::to_string(offset)}});
    if (auto r = co_await ack_exchange(*this, std::move(wd), std::move(t), waits_.reply); !r)
      co_return r;
    offset += n;
  }
  // Progress moves once per finished chunk, so one that fails halfway is not counted. Indexes
  // start at 0, hence the plus one.
  progress_.update([&](auto& pr) {
    pr.bytes_written += p::payload_of(chunk.length);
    pr.blocks_written = chunk.index + 1;
  });
  co_return Result<void>{};
}

asio::awaitable<Result<void>> IAPClient::write_firmware(const firmware::Firmware& fw) {
  auto info = progress_.get().device_info;
  if (!info) co_return fail(tr("maint.err.no_info"));
  const auto& data = fw.data;
  const auto plan = p::plan_blocks(info->page_size, data.size());
  progress_.update([&](auto& pr) {
    pr.bytes_total = plan.bytes_total;
    pr.blocks_total = plan.block_count;
  });
  for (std::uint64_t i = 0; i < plan.block_count; ++i) {
    // The last block holds the rest: 2500 bytes in blocks of 1024 would start at 0, 1024 and 2048,
    // the last one 452 long. The plan's block count must keep begin within the data, or the
    // unsigned subtraction below would wrap.
    const std::uint64_t begin = i * plan.block_size;
    const std::uint64_t len = std::min<std::uint64_t>(plan.block_size, data.size() - begin);
    firmware::FirmwareChunk chunk{{data.begin() + begin, data.begin() + begin + len}, i, len};
    if (auto r = co_await write_chunk(chunk, plan.address(info->write_base, info->page_size, i)); !r) co_return r;
  }
  progress_.update([](auto& pr) { pr.state = state::Verifying; });
  co_return Result<void>{};
}

// The state changes before the request is sent, so it shows during the whole wait.
asio::awaitable<Result<void>> IAPClient::finish_upgrade() {
  progress_.update([](auto& pr) { pr.state = state::Upgrading; });
  auto w = co_await send(p::request(p::Code::UpgradeFinish, node_));
  co_return co_await ack_exchange(*this, std::move(w), failed_texts("UPGRADE_FINISH"), waits_.finish);
}

asio::awaitable<Result<void>> IAPClient::jump_to_app() {
  // Completed only once the device has acknowledged the jump (upgrade() sets it): a tick in
  // between would show a result the device never confirmed.
  auto info = progress_.get().device_info;
  if (!info) co_return fail(tr("maint.err.no_info"));
  co_return co_await jump(info->jump_address);
}

// A failure returns with the state left at the step reached; Failed is set only by set_error,
// which is not called here.
asio::awaitable<Result<void>> IAPClient::upgrade(const firmware::Firmware& fw) {
  if (auto r = co_await get_device_info(); !r) co_return fail(std::move(r.error()));
  progress_.update([](auto& pr) {
    pr.state = state::Writing;
    pr.started_at = Clock::now();
  });
  if (auto r = co_await write_firmware(fw); !r) co_return r;
  if (auto r = co_await finish_upgrade(); !r) co_return r;
  if (auto r = co_await jump_to_app(); !r) co_return r;
  progress_.update([](auto& pr) {
    pr.state = state::Completed;
    pr.finished_at = Clock::now();
  });
  co_return Result<void>{};
}

// Also stamps the end time, which upgrade sets only on success. The start time is left as it was,
// even when the failure came before writing began.
void IAPClient::set_error(std::string text) {
  progress_.update([&](auto& pr) {
    pr.state = state::Failed;
    pr.error = std::move(text);
    pr.finished_at = Clock::now();
  });
}

}  // namespace orv_maintain::client
