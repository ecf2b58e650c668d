// Write acknowledgements: an SDO response that answers no counted read advances the PDO write
// queue (first) or the calibration start chain.

#include <fmt/format.h>

#include "app.hpp"
#include "orv_common/i18n.hpp"

namespace {

constexpr std::uint32_t kGatewayBusy = 0x05040005;
constexpr std::chrono::milliseconds kBusyBackoff{60};

}  // namespace

// The queue sees the reply first. The calibration chain gets only what the queue does not claim,
// and the result is false even if that chain used the reply.
bool App::on_write_ack(const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (on_pdo_write_response(r)) return true;
  calib_on_write_reply(r);
  return false;
}

// Claims a reply only if node, index and sub-index all match the front request. One reply then
// either schedules a repeat of the front, sends the next request or closes the queue.
bool App::on_pdo_write_response(const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (!pdo_write_queue || pdo_write_queue->requests.empty()) return false;
  auto& q = *pdo_write_queue;
  const auto& head = q.requests.front();
  if (head.node != r.node || head.step.index != r.index || head.step.sub_index != r.sub) return false;
  // Copied because pop_front destroys the request that head refers to, while the log lines below
  // still need the label.
  const std::string label = head.step.label;
  if (r.status == 2 && r.value == kGatewayBusy) {
    // Capped at 255 so that the 8-bit count cannot wrap to 0. Busy replies 1 to 8 each schedule a
    // repeat; the ninth falls through and counts as a failed write.
    q.busy_retries = static_cast<std::uint8_t>(std::min(q.busy_retries + 1, 255));
    if (q.busy_retries <= 8) {
      // The request stays at the front and done is unchanged; check_pdo_write_queue sends it again
      // once this time has come.
      q.busy_retry_at = now() + kBusyBackoff;
      log_line(tr("sdo_log.pdo_write_busy", {{"index", fmt::format("{:04X}", r.index)}, {"sub", fmt::format("{:02X}", r.sub)}}));
      return true;
    }
  }
  q.requests.pop_front();
  q.busy_retries = 0;
  q.busy_retry_at.reset();
  ++q.done;
  // A refused write does not stop the series: it counts in both done and failed, and the next
  // request still goes out.
  if (r.status != 0) {
    ++q.failed;
    log_line(fmt::format("[FAIL] W 0x{:04X}:{:02X} abort=0x{:08X}  ({})", r.index, r.sub, r.value, label));
  } else {
    log_line(fmt::format("[OK] W 0x{:04X}:{:02X} <- 0x{:08X}  ({})", r.index, r.sub, r.value, label));
  }
  status_text = tr("status.pdo_writing", {{"done", std::to_string(q.done)}, {"total", std::to_string(q.total)}});
  if (!q.requests.empty()) {
    q.sent_at = now();
    q.busy_retry_at.reset();
    const auto& next = q.requests.front();
    link->sdo_write(next.node, next.step.index, next.step.sub_index, next.step.size, next.step.value);
    return true;
  }
  // Moved out before the reset, which destroys the object q refers to; from here only the local
  // copy is read.
  const PdoWriteQueue done = std::move(q);
  pdo_write_queue.reset();
  const auto node = std::to_string(done.nodes.empty() ? 0 : done.nodes.front());
  if (done.failed > 0) {
    // TODO(block programs): kind 2 drops the nodes' pending motion jobs; kind 3 their set-points.
    const std::initializer_list<i18n::Arg> args = {
        {"node", node}, {"failed", std::to_string(done.failed)}, {"total", std::to_string(done.total)}};
    status_text = tr("status.pdo_write_partial", args);
    log_line(tr("sdo_log.pdo_write_partial", args));
  } else {
    status_text = tr("status.pdo_write_done", {{"n", std::to_string(done.done)}});
    log_line(tr("sdo_log.pdo_write_done", {{"n", std::to_string(done.done)}, {"node", node}}));
    if (done.kind == PdoWriteQueue::Kind::AutoSync)
      log_line(tr("sdo_log.auto_pdo_write_done", {{"node", node}, {"n", std::to_string(done.total)}}));
    // TODO(block programs): kind 2 starts the nodes' motion jobs, kind 3 sends their set-points.
  }
  return true;
}

void App::check_pdo_write_queue() {
  if (!pdo_write_queue || pdo_write_queue->requests.empty()) return;
  auto& q = *pdo_write_queue;
  const auto t = now();
  const auto& head = q.requests.front();
  if (q.busy_retry_at) {
    // A pending back-off returns before the time-out test, so the 800 ms run only from the
    // repeated send.
    if (t < *q.busy_retry_at) return;
    q.sent_at = t;
    q.busy_retry_at.reset();
    link->sdo_write(head.node, head.step.index, head.step.sub_index, head.step.size, head.step.value);
    return;
  }
  // At exactly 800 ms the reply is still awaited.
  if (!q.sent_at || t - *q.sent_at <= std::chrono::milliseconds(800)) return;
  const auto index = head.step.index;
  const auto sub = head.step.sub_index;
  if (retry_sdo_after_timeout(index, sub)) return;
  log_line(tr("sdo_log.pdo_write_timeout", {{"index", fmt::format("{:04X}", index)}, {"sub", fmt::format("{:02X}", sub)}}));
  abort_sdo_queue();
}
