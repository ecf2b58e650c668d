#pragma once
// The bodies of the gateway dialog's job threads (gateway_jobs.cpp); they talk to the page only
// through its event list.

#include <canopen_gateway_sdk/bootloader.hpp>
#include <canopen_gateway_sdk/client.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway_page.hpp"

namespace gateway {

/// The update's progress callback: a Phase event, then a Progress event.
void push_progress(JobEvents& events, canopen_gateway_sdk::UpdatePhase phase, std::uint32_t done,
                   std::uint32_t total);
/// One info request on the studio's open link, kProbeTimeout; the error's display text on failure.
asio::awaitable<std::expected<canopen_gateway_sdk::GatewayInfo, std::string>> probe_versions(
    canopen_gateway_sdk::SerialClient client);
/// Probed or ProbeFailed with `seq`.
void run_probe_job(canopen_gateway_sdk::SerialClient client, JobEventsPtr events, std::uint64_t seq);
/// canopen_gateway_sdk::update_firmware with the fixed options, then Done or Failed.
void run_update_job(std::string port, std::vector<std::uint8_t> image, std::optional<std::string> usb_serial,
                    JobEventsPtr events, std::shared_ptr<const std::atomic<bool>> abort = {});
/// orv_maintain::remote::fetch_and_update with its log lines, then FetchDone.
void run_fetch_job(std::string manifest_url, std::filesystem::path dir, JobEventsPtr events);

}  // namespace gateway
