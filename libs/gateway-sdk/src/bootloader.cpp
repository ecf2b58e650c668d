/*
 * Opens a gateway in a wanted mode and sends a firmware image to its bootloader, one acknowledged
 * request at a time. Opening retries until a deadline, closing each client that answers in the
 * wrong mode before the next try. The upload checks its CRCs locally, then sends begin, the data
 * chunks and finish in that order. The offset in each data acknowledgement, not the count of bytes
 * sent, decides what goes out next. The link has a single slot for bootloader replies, so a
 * timed-out request affects the one after it, and the data path handles that case separately.
 */
#include "canopen_gateway_sdk/bootloader.hpp"

#include "canopen_gateway_sdk/firmware_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace canopen_gateway_sdk {
namespace {

using namespace std::chrono_literals;

// How long a closed client may take to give the port back before the next open goes ahead anyway.
constexpr auto kCloseWait = 200ms;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  // as_tuple turns a cancelled wait into a discarded error code instead of an exception.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

SdkError update_error(std::string text) { return SdkError::update(std::move(text)); }

// One flash request and its decoded acknowledgement.
asio::awaitable<SdkResult<codec::FlashAck>> flash_request(const SerialClient& client, Bytes frame,
                                                          std::chrono::milliseconds timeout) {
  // Link errors pass through unchanged, because flash_data_request decides by their kind whether
  // to wait, repeat or give up.
  auto reply = co_await client.request_bootloader(std::move(frame), codec::cmd::kFlashAck, timeout);
  if (!reply) co_return std::unexpected(reply.error());
  auto ack = codec::decode_flash_ack(*reply);
  if (!ack) co_return std::unexpected(update_error("malformed 0x47 ack"));
  co_return *ack;
}

// A data request with its repeats. A request that timed out keeps the link's bootloader slot until
// its late answer arrives (that answer is then dropped, never taken for the repeat's), so a repeat
// waits for the slot, at most one more time-out.
asio::awaitable<SdkResult<codec::FlashAck>> flash_data_request(const SerialClient& client, const Bytes& frame,
                                                               std::chrono::milliseconds timeout) {
  constexpr auto kSlotPoll = 10ms;
  int repeats = 0;
  std::optional<Clock::time_point> slot_deadline;  // set while a repeat waits for the slot
  std::optional<SdkError> timed_out;
  for (;;) {
    auto ack = co_await flash_request(client, frame, timeout);
    if (ack) co_return ack;
    const auto kind = ack.error().kind();
    // Busy counts as the late-answer case only after a time-out; on the first attempt it goes
    // straight back to the caller. Polls made while the slot is taken do not use up repeats.
    if (kind == SdkError::Kind::Busy && slot_deadline) {
      if (Clock::now() < *slot_deadline) {
        co_await sleep_for(kSlotPoll);
        continue;
      }
      // timed_out is set together with slot_deadline, so it holds a value here. The caller sees
      // the original time-out rather than Busy.
      co_return std::unexpected(*timed_out);  // the late answer never came
    }
    // At most kMaxDataRepeats + 1 time-outs are taken before the last one is returned.
    if (kind != SdkError::Kind::Timeout || repeats >= kMaxDataRepeats) co_return ack;
    ++repeats;
    timed_out = ack.error();
    slot_deadline = Clock::now() + timeout;
  }
}

// Used only after the status was found not to be kOk; a status without its own text becomes
// "failed".
const char* finish_text(std::uint8_t status) {
  switch (status) {
    case flash_status::kSizeMismatch: return "size mismatch";
    case flash_status::kLayoutIncompatible: return "layout incompatible";
    case flash_status::kCrcMismatch: return "CRC mismatch";
    case flash_status::kCandleLightCrcMismatch: return "candleLight CRC mismatch";
    default: return "failed";
  }
}

}  // namespace

std::string_view phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Probing: return "probing";
    case UpdatePhase::EnteringUpdate: return "entering_update";
    case UpdatePhase::WaitingBootloader: return "waiting_bootloader";
    case UpdatePhase::Flashing: return "flashing";
    case UpdatePhase::SlaveSkipped: return "slave_skipped";
    case UpdatePhase::Booting: return "booting";
    case UpdatePhase::WaitingApp: return "waiting_app";
    case UpdatePhase::Verifying: return "verifying";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new phase lacks a name.
  return "unknown";
}

// The close is only queued for the link's writer, and the port stays locked until that runs.
// Opening the same port before then would fail as in use, hence the bounded wait.
asio::awaitable<void> close_and_wait(SerialClient client, TaskHandle task) {
  client.close();
  co_await task.wait(Clock::now() + kCloseWait);
}

// Makes at least one attempt, even with a zero open_timeout. The deadline is checked only between
// attempts, so the call can overrun it by one info query and one close wait. Reasons for single
// failures are dropped; the caller gets just the final time-out error.
asio::awaitable<SdkResult<OpenedGateway>> open_in_mode(std::string port, OpenMode mode, UpdateOptions options) {
  const auto deadline = Clock::now() + options.open_timeout;
  const bool want_boot = mode == OpenMode::Bootloader;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    SerialConfig config;
    config.port = port;
    if (auto opened = SerialClient::open_port(config)) {
      if (auto spawned = SerialClient::spawn(ex, std::move(*opened))) {
        auto [client, task] = std::move(*spawned);
        auto info = co_await client.query_info(options.info_timeout);
        // An answer in the wrong mode is expected while the gateway restarts, so it leads to
        // another try, not an error.
        if (info && (mode == OpenMode::Either || info->bootloader_running() == want_boot))
          co_return OpenedGateway{std::move(client), *info, std::move(task)};
        co_await close_and_wait(std::move(client), std::move(task));
      }
    }
    if (Clock::now() >= deadline)
      co_return std::unexpected(
          update_error(fmt::format("timed out opening {} in {} mode", port, want_boot ? "bootloader" : "app")));
    co_await sleep_for(options.poll_interval);
  }
}

// The spans are borrowed across every suspension, so their bytes must outlive the awaitable.
// Nothing is sent until the local checks pass.
asio::awaitable<SdkResult<void>> upload_image(SerialClient client, std::span<const std::uint8_t> app,
                                              std::uint32_t app_crc, std::span<const std::uint8_t> candle_light,
                                              std::uint32_t candle_crc, UploadSettings settings, ProgressFn progress) {
  if (app.empty()) co_return std::unexpected(update_error("empty app image"));
  if (crc32_mpeg2(app) != app_crc) co_return std::unexpected(update_error("app CRC mismatch before upload"));
  const bool with_candle = !candle_light.empty();
  if (with_candle) {
    if (candle_light.size() > image::kMaxCandleLightLen)
      co_return std::unexpected(update_error("candleLight image too large"));
    if (crc32_mpeg2(candle_light) != candle_crc)
      co_return std::unexpected(update_error("candleLight CRC mismatch before upload"));
  }
  // Both lengths come from spans of an image: the application is at most what fits in a file, and a
  // 32-bit stream offset cannot cover more.
  if (app.size() + candle_light.size() > 0xFFFF'FFFFu) co_return std::unexpected(update_error("app image too large"));
  const auto timeout = settings.request_timeout;
  // A chunk size of 0 would send empty requests that never advance, so the lower bound is 1.
  const std::size_t chunk = std::clamp<std::size_t>(settings.chunk_size, 1, codec::kMaxFlashChunk);

  // Begin.
  auto begin = co_await flash_request(
      client,
      codec::encode_flash_begin(static_cast<std::uint32_t>(app.size()), app_crc, settings.target_version,
                                with_candle ? static_cast<std::uint32_t>(candle_light.size()) : 0,
                                with_candle ? candle_crc : 0),
      timeout);
  if (!begin) co_return std::unexpected(begin.error());
  if (begin->status != flash_status::kOk)
    co_return std::unexpected(update_error(fmt::format("flash begin rejected (status {})", begin->status)));

  // Data: the application and the candleLight section as one stream from offset 0.
  std::vector<std::uint8_t> joined;
  // Without a candleLight section the application is sent in place, uncopied. With 1000
  // application bytes and 200 candleLight bytes, stream offset 1000 is the first candleLight byte.
  std::span<const std::uint8_t> stream = app;
  if (with_candle) {
    joined.reserve(app.size() + candle_light.size());
    joined.insert(joined.end(), app.begin(), app.end());
    joined.insert(joined.end(), candle_light.begin(), candle_light.end());
    stream = joined;
  }
  const auto total = static_cast<std::uint32_t>(stream.size());
  std::uint32_t position = 0;
  std::uint32_t highest = 0;  // highest offset ever accepted
  int rewinds = 0;            // status-5 answers since `highest` last grew
  while (position < total) {
    // Checked between chunks, so an abort never cuts a request short, but it does leave a partly
    // written image.
    if (settings.abort && settings.abort->load())
      co_return std::unexpected(update_error(std::string(kAbortedInBootloader)));
    // With 250 bytes in total and a chunk of 100, the requests carry 100, 100 and 50 bytes.
    const std::size_t n = std::min<std::size_t>(total - position, chunk);
    auto ack = co_await flash_data_request(client, codec::encode_flash_data(position, stream.subspan(position, n)), timeout);
    if (!ack) co_return std::unexpected(ack.error());
    // The bootloader names the offset it wants next. One at or past the end is refused, since
    // accepting it would leave the loop with data unsent.
    if (ack->status == flash_status::kContinueFrom) {
      if (ack->value >= total || ++rewinds > kMaxRewindsWithoutProgress)
        co_return std::unexpected(
            update_error(fmt::format("flash data rejected at offset {} (status {})", position, ack->status)));
      position = ack->value;
      continue;
    }
    if (ack->status != flash_status::kOk)
      co_return std::unexpected(
          update_error(fmt::format("flash data rejected at offset {} (status {})", position, ack->status)));
    // An accepted chunk must move the offset forward, otherwise the same data would be sent
    // forever.
    if (ack->value <= position)
      co_return std::unexpected(
          update_error(fmt::format("flash data offset stalled at {} (accepted {})", position, ack->value)));
    // Never past the end: a bootloader claiming more than was sent would end the loop early.
    position = std::min(ack->value, total);
    // Regaining old ground does not clear the count: after reaching 300 and going back to 100,
    // answers of 200 and 300 leave rewinds as it is, and 400 resets it. This bounds a bootloader
    // that keeps jumping back.
    if (position > highest) {
      highest = position;
      rewinds = 0;
    }
    // The reported position can drop after a rewind, so progress is not monotonic.
    if (progress) progress(UpdatePhase::Flashing, position, total);
  }

  // Finish.
  const std::uint32_t crc = with_candle ? crc32_mpeg2(stream) : app_crc;
  // Sent once, like begin: a time-out here fails the upload instead of repeating the request.
  auto fin = co_await flash_request(client, codec::encode_flash_finish(crc), timeout);
  if (!fin) co_return std::unexpected(fin.error());
  if (fin->status != flash_status::kOk)
    co_return std::unexpected(update_error(fmt::format("flash finish {}", finish_text(fin->status))));
  co_return SdkResult<void>{};
}

}  // namespace canopen_gateway_sdk
