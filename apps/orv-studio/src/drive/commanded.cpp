/*
 * Numbers commands and reads from one shared counter, so comparing two numbers tells which was
 * sent first. A command stores its value and number; a read queues its number until an answer
 * takes it off the front. A successful answer then removes the stored command if that is older
 * than the read.
 */
#include "drive/commanded.hpp"

#include <algorithm>

namespace drive {

namespace {
// A read that never gets an answer must not pin the queue: only the newest few are kept.
constexpr std::size_t kMaxReadsInFlight = 8;
}  // namespace

void CommandedValues::command(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t raw) {
  commanded_[{node, index, sub}] = Commanded{raw, ++seq_};
  last_command_[{node, index, sub}] = seq_;
}

void CommandedValues::read_sent(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  auto& q = reads_[{node, index, sub}];
  q.push_back(++seq_);
  if (q.size() > kMaxReadsInFlight) q.pop_front();
}

void CommandedValues::read_answered(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool success) {
  const Key key{node, index, sub};
  const auto r = reads_.find(key);
  if (r == reads_.end() || r->second.empty()) return;
  const auto sent = r->second.front();
  // Taken off before the success check: a failed answer uses up its read too, or the next answer
  // would be paired with the wrong number.
  r->second.pop_front();
  if (r->second.empty()) reads_.erase(r);
  if (!success) return;
  auto& newest = last_read_[key];
  newest = std::max(newest, sent);
  // With command 1, read 2 and command 3, the answer to read 2 leaves command 3 in place, since 3
  // < 2 is false.
  if (const auto c = commanded_.find(key); c != commanded_.end() && c->second.seq < sent) commanded_.erase(c);
}

std::optional<std::uint32_t> CommandedValues::value(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
  const auto c = commanded_.find({node, index, sub});
  if (c == commanded_.end()) return std::nullopt;
  return c->second.raw;
}

bool CommandedValues::read_is_current(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
  const auto r = last_read_.find({node, index, sub});
  if (r == last_read_.end()) return false;
  const auto c = last_command_.find({node, index, sub});
  // With no command on record, one successful read is enough.
  return c == last_command_.end() || c->second < r->second;
}

void CommandedValues::forget(std::uint8_t node) {
  std::erase_if(commanded_, [node](const auto& kv) { return std::get<0>(kv.first) == node; });
  std::erase_if(reads_, [node](const auto& kv) { return std::get<0>(kv.first) == node; });
}

}  // namespace drive
