// The bodies of the gateway dialog's job threads. Each runs once and ends; what it has to say goes
// into the page's event list.

#include <canopen_gateway_sdk/update.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "gateway/gateway_jobs.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_maintain/remote.hpp"

namespace gateway {

namespace sdk = canopen_gateway_sdk;

namespace {

std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

/// Builds the job's single-threaded runtime; the reason when it cannot be built.
std::expected<std::unique_ptr<asio::io_context>, std::string> make_runtime() {
  try {
    return std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

asio::awaitable<std::expected<sdk::GatewayInfo, std::string>> probe_versions(sdk::SerialClient client) {
  // The link has one bootloader-reply slot: a probe pressed again while the previous one still waits
  // is refused with Busy. The newer probe is the one that counts, so it waits for the slot within
  // its own 800 ms instead of failing and clearing the versions the gateway is about to report.
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto info = co_await client.query_info(std::max(left, std::chrono::milliseconds(1)));
    if (info) co_return *info;
    if (info.error().kind() != sdk::SdkError::Kind::Busy || left <= std::chrono::milliseconds(20))
      co_return std::unexpected(info.error().display());
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void run_probe_job(sdk::SerialClient client, JobEventsPtr events, std::uint64_t seq) {
  auto io = make_runtime();
  if (!io) {
    events->push({GatewayJobEvent::ProbeFailed{fmt::format("gateway probe runtime: {}", io.error()), seq}});
    return;
  }
  std::expected<sdk::GatewayInfo, std::string> result = std::unexpected(std::string("probe did not run"));
  asio::co_spawn(**io, probe_versions(std::move(client)),
                 [&](std::exception_ptr ep, std::expected<sdk::GatewayInfo, std::string> r) {
                   result = ep ? std::unexpected(exception_text(ep)) : std::move(r);
                 });
  (*io)->run();
  if (result)
    events->push({GatewayJobEvent::Probed{result->app_version, result->boot_version, result->valid, seq,
                                          result->bootloader_running()}});
  else
    events->push({GatewayJobEvent::ProbeFailed{std::move(result.error()), seq}});
}

void run_update_job(std::string port, std::vector<std::uint8_t> image, std::optional<std::string> usb_serial,
                    JobEventsPtr events, std::shared_ptr<const std::atomic<bool>> abort) {
  auto io = make_runtime();
  if (!io) {
    events->push({GatewayJobEvent::Failed{fmt::format("gateway update runtime: {}", io.error())}});
    return;
  }
  // The defaults are the dialog's fixed tuning: 500 ms requests, 5 s opens, 200 ms polls, 256-byte
  // chunks, the image's own version as the target.
  sdk::UpdateOptions options;
  options.abort = std::move(abort);
  auto progress = [events](sdk::UpdatePhase phase, std::uint32_t done, std::uint32_t total) {
    push_progress(*events, phase, done, total);
  };
  std::expected<std::uint32_t, std::string> result = std::unexpected(std::string("update did not run"));
  asio::co_spawn(**io, sdk::update_firmware(std::move(port), image, options, progress, std::move(usb_serial)),
                 [&](std::exception_ptr ep, sdk::SdkResult<std::uint32_t> r) {
                   if (ep)
                     result = std::unexpected(exception_text(ep));
                   else if (r)
                     result = *r;
                   else
                     result = std::unexpected(r.error().display());
                 });
  (*io)->run();
  if (result)
    events->push({GatewayJobEvent::Done{*result}});
  else
    events->push({GatewayJobEvent::Failed{std::move(result.error())}});
}

void start_fetch(GatewayPage& page) {
  if (page.fetching) return;
  page.fetching = true;
  page.status.reset();
  push_log(page, tr("gateway.fetch.start"));
  auto url = orv_common::config::load_firmware_url();
  auto dir = orv_maintain::firmware::default_firmware_dir();
  auto events = page.events;
  auto started = page.spawn([url = std::move(url), dir = std::move(dir), events]() mutable {
    run_fetch_job(std::move(url), std::move(dir), std::move(events));
  });
  if (!started) {
    page.fetching = false;
    page.fetch_job.reset();
    push_log(page, tr("gateway.fetch.failed", {{"reason", started.error()}}));
    return;
  }
  page.fetch_job = std::move(*started);
}

void run_fetch_job(std::string manifest_url, std::filesystem::path dir, JobEventsPtr events) {
  const auto log = [&](std::string line) { events->push({GatewayJobEvent::Log{std::move(line)}}); };
  auto report = orv_maintain::remote::fetch_and_update(manifest_url, dir);
  if (!report) {
    const auto& chain = report.error().chain();
    log(tr("gateway.fetch.failed", {{"reason", chain.empty() ? std::string() : chain.front()}}));
  } else {
    for (const auto& [product, version] : report->downloaded)
      log(tr("gateway.fetch.item", {{"product", fmt::format("0x{:04X}", product)}, {"version", version}}));
    for (const auto& entry : report->failed) log(tr("gateway.fetch.item_fail", {{"reason", entry.second}}));
    log(tr("gateway.fetch.done", {{"n", std::to_string(report->downloaded.size())},
                                  {"m", std::to_string(report->skipped.size())},
                                  {"k", std::to_string(report->failed.size())}}));
  }
  events->push({GatewayJobEvent::FetchDone{}});
}

}  // namespace gateway
