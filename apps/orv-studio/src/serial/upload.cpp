// Segmented SDO uploads on the manager's runtime.
#include <fmt/format.h>

#include "serial/serial_link.hpp"

namespace serial {

namespace codec = canopen_gateway_sdk_codec;

// Quotes and backslashes in an Io text are escaped so that the closing quote stays unambiguous;
// other characters pass unchanged.
std::string UploadError::debug_text() const {
  switch (kind) {
    case Kind::Busy: return "Busy";
    case Kind::Timeout: return "Timeout";
    case Kind::Abort: return fmt::format("Abort({})", code);
    case Kind::NotOpen: return "NotOpen";
    case Kind::Io: {
      std::string quoted;
      for (char c : text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      return fmt::format("Io(\"{}\")", quoted);
    }
  }
  return {};
}

namespace {
UploadAssembler::Step ends(UploadError e, bool cancel) { return {UploadOutcome(std::unexpected(std::move(e))), cancel}; }
}  // namespace

// An empty outcome means that more reports are expected. Errors found before Done ask for a
// cancel, while a Done report has ended the upload already and needs none.
UploadAssembler::Step UploadAssembler::on_report(const sdk::UploadReport& report) {
  if (auto* s = std::get_if<sdk::UploadReport::Start>(&report.value)) {
    if (s->status != 0) return ends(UploadError::busy(), true);
    return {};
  }
  if (auto* d = std::get_if<sdk::UploadReport::Data>(&report.value)) {
    const std::size_t have = buffer_.size();
    const std::size_t offset = d->offset;
    // A hole cannot be filled later, since bytes are only ever joined to the end of the buffer or
    // written over its tail.
    if (offset > have) return ends(UploadError::io(sdk::SdkError::io("SDO upload report gap").display()), true);
    // A peer that never says Done cannot make the studio hold more than any object has.
    if (std::size_t{offset} + d->bytes.size() > kMaxUploadBytes)
      return ends(UploadError::io(sdk::SdkError::io(fmt::format("SDO upload past {} bytes", kMaxUploadBytes)).display()), true);
    // With 10 bytes held, 8 bytes at offset 6 cut the buffer to 6 and grow it to 14, while 4 bytes
    // at offset 2 lie within what is held and change nothing.
    if (offset == have) {
      buffer_.insert(buffer_.end(), d->bytes.begin(), d->bytes.end());
    } else if (offset + d->bytes.size() > have) {
      // A resent tail replaces what was there.
      buffer_.resize(offset);
      buffer_.insert(buffer_.end(), d->bytes.begin(), d->bytes.end());
    }
    return {};
  }
  const auto& r = std::get<sdk::UploadReport::Done>(report.value).response;
  if (r.status == codec::kSdoStatusOk) return {UploadOutcome(buffer_), false};
  // Tested before the response value, which is read as an abort code only when the status is
  // neither success nor timeout.
  if (r.status == codec::kSdoStatusTimeout) return ends(UploadError::timeout(), false);
  if (r.value == codec::kAbortGatewayBusy) return ends(UploadError::busy(), false);
  return ends(UploadError::abort(r.value), false);
}

asio::awaitable<SdoUploadResult> run_upload(sdk::SerialClient client, std::uint8_t node, std::uint16_t index,
                                            std::uint8_t sub, std::chrono::milliseconds timeout) {
  // Starts as NotOpen, which is what the caller gets if the client does not accept the command.
  SdoUploadResult result{std::unexpected(UploadError::not_open()), index, node, sub};
  const std::uint32_t key = codec::sdo_key(node, index, sub);
  sdk::AsyncQueue<sdk::UploadReport> reports;
  if (!client.queue({sdk::SerialCommand::UploadStream{index, node, sub, reports, codec::encode_sdo_upload(node, index, sub)}}))
    co_return result;
  // Later reports never extend the deadline.
  const auto deadline = Clock::now() + timeout;
  UploadAssembler assembler;
  for (;;) {
    // Each pop gets the same absolute deadline, so a slow but steady stream still ends in Timeout.
    auto p = co_await reports.pop(deadline);
    if (p.status == sdk::WaitStatus::Closed) {
      // Once the command is queued, each ending without a Done report cancels the key.
      client.cancel_sdo(key);
      result.outcome = std::unexpected(UploadError::not_open());
      co_return result;
    }
    if (p.status != sdk::WaitStatus::Ready) {
      client.cancel_sdo(key);
      result.outcome = std::unexpected(UploadError::timeout());
      co_return result;
    }
    auto step = assembler.on_report(*p.value);
    if (step.cancel) client.cancel_sdo(key);
    if (step.outcome) {
      result.outcome = std::move(*step.outcome);
      co_return result;
    }
  }
}

}  // namespace serial
