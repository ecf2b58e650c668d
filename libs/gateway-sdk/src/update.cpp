#include "canopen_gateway_sdk/update.hpp"

#include "canopen_gateway_sdk/firmware_image.hpp"
#include "canopen_gateway_sdk/ports.hpp"

#include <fmt/format.h>

// g++ 12 pairs Asio's recycling coroutine-frame allocator with the wrong deallocation when it inlines
// both, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace canopen_gateway_sdk {
namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

SdkError update_error(std::string text) { return SdkError::update(std::move(text)); }

// 0x40 and 0x48 both answer 0x41.
asio::awaitable<SdkResult<codec::ModeAck>> mode_request(const SerialClient& client, Bytes frame,
                                                        std::chrono::milliseconds timeout) {
  auto reply = co_await client.request_bootloader(std::move(frame), codec::cmd::kModeAck, timeout);
  if (!reply) co_return std::unexpected(reply.error());
  auto ack = codec::decode_mode_ack(*reply);
  if (!ack) co_return std::unexpected(update_error("malformed 0x41 ack"));
  co_return *ack;
}

}  // namespace

asio::awaitable<SdkResult<std::uint32_t>> update_firmware(std::string port, std::span<const std::uint8_t> image,
                                                          UpdateOptions options, ProgressFn progress,
                                                          std::optional<std::string> usb_serial) {
  auto report = [&](UpdatePhase phase) {
    if (progress) progress(phase, 0, 0);
  };
  UpdateOptions single = options;  // one open attempt per check while waiting for a port
  single.open_timeout = std::chrono::milliseconds{0};

  // ---- probing ----
  report(UpdatePhase::Probing);
  std::optional<std::string> serial = usb_serial ? usb_serial : usb_serial_of_port(port);
  if (!serial) co_return std::unexpected(update_error("cannot determine USB serial number for the target port"));
  // Checked before anything is sent: a broken image found only in the bootloader would leave the gateway
  // there without an application.
  const auto img = parse_firmware_image(image);
  if (!img) co_return std::unexpected(update_error("merged image has no valid app payload"));

  const auto aborted = [&] { return options.abort && options.abort->load(); };
  auto first = co_await open_in_mode(port, OpenMode::Either, options);
  if (!first) co_return std::unexpected(first.error());
  std::optional<OpenedGateway> boot;
  if (first->info.bootloader_running()) {
    // An update that did not finish left the gateway in its bootloader: write the image from there.
    boot = std::move(*first);
  } else {
    OpenedGateway& app = *first;
    if ((app.info.capabilities & kCapSerialUpdate) == 0) {
      co_await close_and_wait(app.client, app.task);
      co_return std::unexpected(SdkError::unsupported());
    }
    if (aborted()) {
      co_await close_and_wait(app.client, app.task);
      co_return std::unexpected(update_error(std::string(kAbortedInApp)));
    }

    // ---- entering update ----
    report(UpdatePhase::EnteringUpdate);
    auto entered = co_await mode_request(app.client, codec::encode_enter_update(options.target_version),
                                         options.request_timeout);
    co_await close_and_wait(app.client, app.task);
    if (!entered) co_return std::unexpected(entered.error());
    if (entered->status != 0)
      co_return std::unexpected(update_error(fmt::format("enter-update rejected (status {})", entered->status)));

    // ---- waiting for the bootloader ----
    // The old application port may still be listed for a moment; only a port that answers in bootloader
    // mode ends the wait.
    report(UpdatePhase::WaitingBootloader);
    std::string boot_port;
    {
      const auto deadline = Clock::now() + options.open_timeout;
      for (;;) {
        if (aborted()) co_return std::unexpected(update_error(std::string(kAbortedInBootloader)));
        if (auto found = find_port_by_usb_serial(*serial)) {
          if (auto probe = co_await open_in_mode(*found, OpenMode::Bootloader, single)) {
            co_await close_and_wait(probe->client, probe->task);
            boot_port = *found;
            break;
          }
        }
        if (Clock::now() >= deadline)
          co_return std::unexpected(update_error("timed out waiting for the bootloader to enumerate"));
        co_await sleep_for(options.poll_interval);
      }
    }
    auto opened = co_await open_in_mode(boot_port, OpenMode::Bootloader, options);
    if (!opened) co_return std::unexpected(opened.error());
    boot = std::move(*opened);
  }
  if (aborted()) {
    co_await close_and_wait(boot->client, boot->task);
    co_return std::unexpected(update_error(std::string(kAbortedInBootloader)));
  }

  // ---- flashing ----
  report(UpdatePhase::Flashing);
  const std::uint32_t target = options.target_version != 0 ? options.target_version : img->version;
  std::span<const std::uint8_t> candle = img->candle_light;
  if (!candle.empty() && (boot->info.capabilities & codec::kCapCandleLight) == 0) {
    report(UpdatePhase::SlaveSkipped);
    candle = {};
  }
  UploadSettings settings{options.request_timeout, options.chunk_size, target, options.abort};
  auto uploaded =
      co_await upload_image(boot->client, img->app, img->app_crc, candle, img->candle_crc, settings, progress);
  if (!uploaded) {
    co_await close_and_wait(boot->client, boot->task);
    co_return std::unexpected(uploaded.error());
  }

  // ---- booting ----
  report(UpdatePhase::Booting);
  auto booted = co_await mode_request(boot->client, codec::encode_boot_app(), options.request_timeout);
  co_await close_and_wait(boot->client, boot->task);
  if (!booted) co_return std::unexpected(booted.error());  // its status is not examined

  // ---- waiting for the application ----
  report(UpdatePhase::WaitingApp);
  // Right after the boot request the bootloader's port can still be listed under the serial number, and
  // the application may come back under another name: look the port up again before every attempt.
  // Once a port has been seen, the open attempts get their own open_timeout.
  std::optional<OpenedGateway> fresh;
  {
    const auto find_deadline = Clock::now() + options.open_timeout;
    std::optional<Clock::time_point> open_deadline;
    std::string last_port;
    for (;;) {
      auto found = find_port_by_usb_serial(*serial);
      if (found) {
        if (!open_deadline) open_deadline = Clock::now() + options.open_timeout;
        last_port = *found;
        if (auto opened = co_await open_in_mode(*found, OpenMode::App, single)) {
          fresh = std::move(*opened);
          break;
        }
      }
      const auto now = Clock::now();
      if ((!open_deadline && now >= find_deadline) || (open_deadline && now >= *open_deadline && !found))
        co_return std::unexpected(
            update_error(fmt::format("timed out waiting for USB serial {} to re-enumerate", *serial)));
      if (open_deadline && now >= *open_deadline)
        co_return std::unexpected(update_error(fmt::format("timed out opening {} in app mode", last_port)));
      co_await sleep_for(options.poll_interval);
    }
  }

  // ---- verifying ----
  report(UpdatePhase::Verifying);
  const GatewayInfo info = fresh->info;
  co_await close_and_wait(fresh->client, fresh->task);
  if (info.app_version == target && info.valid) co_return info.app_version;
  co_return std::unexpected(update_error(fmt::format(
      "verify failed: running app version 0x{:08X} != target 0x{:08X} (valid={})", info.app_version, target, info.valid)));
}

}  // namespace canopen_gateway_sdk
