#pragma once
// Building blocks for replacing the gateway's firmware over its own serial protocol: opening a port until
// the gateway answers in a wanted mode, and writing an image into its bootloader.
//
//   auto gw = co_await open_in_mode("/dev/ttyACM1", OpenMode::Bootloader, options);   // retries
//   auto ok = co_await upload_image(gw->client, app, app_crc, {}, 0, settings, progress);
//
// Both run on the caller's executor; the clients they open run their I/O task there too.

#include <asio.hpp>

#include <canopen_gateway_sdk/client.hpp>
#include <canopen_gateway_sdk/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace canopen_gateway_sdk {

/// Capability flag of the application's info: it can restart into its bootloader for an update.
inline constexpr std::uint16_t kCapSerialUpdate = 0x0001;

/// A bootloader that keeps asking to continue from an offset (status 5) without ever getting past the
/// highest offset it accepted is given up after this many such rewinds.
inline constexpr int kMaxRewindsWithoutProgress = 4;

/// A data request (0x45) that timed out is sent again this many times before the upload fails. A data
/// request names its offset, so a repeat is safe: the bootloader answers it with the offset it holds.
/// Begin and finish are never repeated.
inline constexpr int kMaxDataRepeats = 2;

/// Flash acknowledgement statuses of the bootloader.
namespace flash_status {
inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kSizeMismatch = 2;
inline constexpr std::uint8_t kLayoutIncompatible = 3;
inline constexpr std::uint8_t kCrcMismatch = 4;
inline constexpr std::uint8_t kContinueFrom = 5;
inline constexpr std::uint8_t kCandleLightCrcMismatch = 7;
}  // namespace flash_status

/// Phases of a gateway firmware update, as the progress callback reports them.
enum class UpdatePhase : std::uint8_t {
  Probing = 0,
  EnteringUpdate = 1,
  WaitingBootloader = 2,
  Flashing = 3,
  SlaveSkipped = 4,
  Booting = 5,
  WaitingApp = 6,
  Verifying = 7,
};

/// "probing", "entering_update", "waiting_bootloader", "flashing", "slave_skipped", "booting",
/// "waiting_app", "verifying".
std::string_view phase_name(UpdatePhase phase);

/// (phase, done, total); called on the thread that runs the procedure, must return quickly.
using ProgressFn = std::function<void(UpdatePhase, std::uint32_t, std::uint32_t)>;

/// Tuning of the update; the defaults are what the studio always uses.
struct UpdateOptions {
  std::chrono::milliseconds request_timeout{500};  ///< every enter-update, flash and boot request
  std::chrono::milliseconds open_timeout{5000};    ///< each open in a mode, each re-enumeration wait
  std::chrono::milliseconds poll_interval{200};    ///< between open attempts and re-enumeration checks
  std::size_t chunk_size = 256;                    ///< data bytes per 0x45
  std::uint32_t target_version = 0;                ///< 0: the image's version word
  std::chrono::milliseconds info_timeout{500};     ///< the info query of each open attempt
  /// Once set, the update stops at its next safe point (between two chunks, before a wait) with
  /// "update aborted …"; none: it always runs to its end.
  std::shared_ptr<const std::atomic<bool>> abort{};
};

/// The failure texts of an aborted update: before the enter-update request was accepted, and after
/// (the gateway then stays in its bootloader).
inline constexpr std::string_view kAbortedInApp = "update aborted before the gateway left its application";
inline constexpr std::string_view kAbortedInBootloader = "update aborted; the gateway stays in its bootloader";

/// What upload_image reads.
struct UploadSettings {
  std::chrono::milliseconds request_timeout{500};
  std::size_t chunk_size = 256;  ///< limited to 1 .. the largest 0x45 payload (476)
  std::uint32_t target_version = 0;  ///< third word of 0x44
  std::shared_ptr<const std::atomic<bool>> abort{};  ///< looked at before every data chunk
};

/// Either: whichever mode the gateway answers in (a time-out is reported as "app").
enum class OpenMode : std::uint8_t { App, Bootloader, Either };

/// A client on a gateway that answered in the wanted mode, with its answer and the I/O task's handle.
struct OpenedGateway {
  SerialClient client;
  GatewayInfo info;
  TaskHandle task;
};

/// Closes the client and waits (briefly) until its I/O task has released the port.
asio::awaitable<void> close_and_wait(SerialClient client, TaskHandle task);

/// Opens `port` at 115200 Bd again and again until the gateway's info says it runs in `mode`
/// (mode byte 1 = bootloader) or `options.open_timeout` has passed; open_timeout 0 makes one attempt.
/// The client of a failed attempt is closed. Update "timed out opening {} in {} mode" ("app"/"bootloader").
asio::awaitable<SdkResult<OpenedGateway>> open_in_mode(std::string port, OpenMode mode, UpdateOptions options);

/// Writes application + candleLight (may be empty) into the bootloader: 0x44, 0x45 in chunks from offset
/// 0 as the acknowledgements direct, 0x46. Reports (Flashing, accepted, total) after each accepted chunk.
/// A set `settings.abort` ends it before the next chunk with kAbortedInBootloader.
/// A timed-out data request is repeated (kMaxDataRepeats) once the link's slot is free again.
/// Request errors pass unchanged; refusals and malformed acknowledgements are Update errors.
/// The spans must stay valid until the returned awaitable completes.
asio::awaitable<SdkResult<void>> upload_image(SerialClient client, std::span<const std::uint8_t> app,
                                              std::uint32_t app_crc, std::span<const std::uint8_t> candle_light,
                                              std::uint32_t candle_crc, UploadSettings settings, ProgressFn progress);

}  // namespace canopen_gateway_sdk
