#pragma once
// The motion explorer's receipts: what the drive took held against what the studio's send log
// says it sent to that drive. No App here: the rig feeds the log and the drive probe's record.
//
//   explore::Receipts r;
//   r.follow(&channel.sent());                 // the log as it is now
//   r.take(probe->take().writes);              // what the drive took since
//   if (auto w = r.settle(now, on_match)) ...  // a write no send holds

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "drive/channel/channel.hpp"
#include "sim/drive_probe.hpp"

namespace explore {

namespace dsim = sim::drive;
namespace dch = drive::channel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How long a write the drive took may wait for the studio's log to show it: a stream's frames are
/// logged once the engine reports them sent, a loaded host's turn later.
inline constexpr auto kReceiptWait = 2s;
/// How long after a write was taken the door's log may show its send.
inline constexpr auto kDoorLogSlack = 50ms;

/// The drive's receipts held against the studio's send log for its port and node: each write the
/// drive took is matched to the next of its path that the log holds (or a later one: frames may be
/// lost), same object and value, else to any send of its path not matched yet; one no send holds
/// is a break. An RPDO field comes from a panel or control frame or from a stream's, two
/// logs of their own that the drive hears merged. A write the log does not show yet waits for it
/// (and holds those after it on its path) up to kReceiptWait.
///
/// The other way round, every send of the RPDO, SDO and stream paths arrives: a write the drive
/// took matches it, or a drop names it (the gateway dropped it, the drive refused it, the cable was
/// out while it went), within kReceiptWait of its send. A send is the receipt of one write or the
/// subject of one drop, never of two.
class Receipts {
 public:
  struct Match {
    dsim::DriveProbe::Taken taken;
    dch::Sent sent;
  };
  /// The log as it is now: the entries not copied yet are taken in.
  void follow(const std::vector<dch::Sent>* log) {
    if (!log || log->empty()) return;
    auto from = log->end();
    while (from != log->begin() && std::prev(from)->seq > seq_) --from;
    for (auto it = from; it != log->end(); ++it) {
      by_path_[static_cast<std::size_t>(it->path)].push_back(*it);
      used_[static_cast<std::size_t>(it->path)].push_back(false);
      seq_ = it->seq;
    }
  }
  /// The same node's log under another port's name: the stream's frames are logged when the engine
  /// reports them, and a report that comes after the port closed is filed under the port open then
  /// (none, or the one switched to), as a halt sent while the port closes is. A write found only
  /// there counts as misfiled, not unsent.
  void follow_elsewhere(const std::string& port, const std::vector<dch::Sent>& log) {
    auto& seq = elsewhere_seq_[port];
    auto from = log.end();
    while (from != log.begin() && std::prev(from)->seq > seq) --from;
    for (auto it = from; it != log.end(); ++it) {
      if (it->path != dch::Path::Nmt) elsewhere_.push_back(*it);
      seq = it->seq;
    }
  }
  void take(const std::vector<dsim::DriveProbe::Taken>& writes) { waiting_.insert(waiting_.end(), writes.begin(), writes.end()); }
  /// Matches what it can, in order; `on_match` sees each write with its send. The first write
  /// overdue (none of its path's log matches it) is returned.
  template <class F>
  std::optional<dsim::DriveProbe::Taken> settle(Clock::time_point now, F&& on_match) {
    std::optional<dsim::DriveProbe::Taken> overdue;
    std::deque<dsim::DriveProbe::Taken> held;
    std::set<dsim::DriveProbe::Taken::Path> stalled;
    for (const auto& w : waiting_) {
      if (stalled.contains(w.path)) {
        held.push_back(w);
        continue;
      }
      if (const auto sent = match(w)) {
        ++matched_;
        on_match(Match{w, *sent});
        continue;
      }
      if (now - w.at > kReceiptWait && !overdue) {
        if (w.path != dsim::DriveProbe::Taken::Path::Nmt && misfiled(w)) continue;
        overdue = w;
      }
      stalled.insert(w.path);
      held.push_back(w);
    }
    waiting_ = std::move(held);
    return overdue;
  }
  /// A send the drive did not get, as the gateway or the drive names it: an SDO download or an
  /// RPDO's field (a frame no RPDO of the drive reads: object 0, its COB-ID as the value, as the
  /// log has one it could not read either). One the drive ignored because the RPDO was not valid
  /// names a send only if the studio itself made it not valid (`disabled_by`, its COB-ID object)
  /// after the send: a frame still on its way then.
  struct Drop {
    Clock::time_point at;
    bool sdo = false;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint32_t value = 0;
    std::string why;
    std::optional<std::uint16_t> disabled_by{};
  };
  void dropped(Drop d) {
    drops_[{d.sdo, d.index, d.sub, d.value}].push_back(std::move(d));
  }
  /// Sends in the log so far (the rig's set-up, before the drive's probe watched) need not arrive.
  void start(const std::vector<dch::Sent>* log) {
    follow(log);
    for (std::size_t p = 0; p < by_path_.size(); ++p) checked_[p] = by_path_[p].size();
    start_seq_ = seq_;
  }
  /// Sends from `from` on, until `link_back`, went into a pulled cable: the gateway never read them.
  void link_gone(Clock::time_point from) { gone_.push_back({from, std::nullopt}); }
  void link_back(Clock::time_point to) {
    if (!gone_.empty() && !gone_.back().second) gone_.back().second = to;
  }
  /// The first send older than kReceiptWait (or sent before `all_before`: no more is coming) that
  /// no write taken matches and no drop names. A send is named only once it is that old, so that a
  /// write taken meanwhile finds it first.
  /// `held`: RPDO fields the drive holds for its next SYNC, still on their way (as many sends alike).
  std::optional<dch::Sent> lost(Clock::time_point now, Clock::time_point all_before = {},
                                std::vector<dsim::DriveProbe::Field> held = {}) {
    std::optional<dch::Sent> out;
    const auto on_its_way = [&](const dch::Sent& s) {
      if (s.path == dch::Path::Sdo) return false;
      const auto it = std::ranges::find_if(held, [&](const dsim::DriveProbe::Field& f) {
        return f.index == s.index && f.sub == s.sub && f.value == s.value;
      });
      if (it == held.end()) return false;
      held.erase(it);
      return true;
    };
    for (const auto p : {dch::Path::Rpdo, dch::Path::Sdo, dch::Path::Stream}) {
      const auto k = static_cast<std::size_t>(p);
      const auto& v = by_path_[k];
      auto& used = used_[k];
      bool settled = true;  // every send before this one arrived or is named
      for (std::size_t i = checked_[k]; i < v.size(); ++i) {
        if (!used[i] && (now - v[i].at > kReceiptWait || v[i].at < all_before)) {
          if (named(v[i])) {
            used[i] = true;
          } else if (on_its_way(v[i])) {
          } else if (v[i].path == dch::Path::Stream) {
            // The engine's set-points on a loaded host may go into a gateway that freezes before
            // it names them: counted, not judged (the first direction still holds each one taken).
            used[i] = true;
            ++stream_unnamed_;
          } else if (!out) {
            out = v[i];
          }
        }
        if (!used[i]) settled = false;
        if (settled) checked_[k] = i + 1;
      }
    }
    return out;
  }
  /// Stream set-points that neither arrived nor were named.
  std::size_t stream_unnamed() const { return stream_unnamed_; }
  /// A send before `before` has neither arrived nor a drop that names it (of the sends alike, no
  /// more than there are drops of them).
  bool unsettled(Clock::time_point before) const {
    std::map<std::tuple<bool, std::uint16_t, std::uint8_t, std::uint32_t>, std::size_t> open;
    for (const auto p : {dch::Path::Rpdo, dch::Path::Sdo, dch::Path::Stream}) {
      const auto k = static_cast<std::size_t>(p);
      for (std::size_t i = checked_[k]; i < by_path_[k].size(); ++i) {
        const auto& s = by_path_[k][i];
        if (used_[k][i] || s.at >= before || gone(s)) continue;
        const auto key = std::tuple{p == dch::Path::Sdo, s.index, s.sub, s.value};
        const auto d = drops_.find(key);
        if (!drop_for(s) || ++open[key] > d->second.size()) return true;
      }
    }
    return false;
  }
  /// Drops that name a send, by why.
  const std::map<std::string, std::size_t>& named_drops() const { return named_; }
  /// What the drops say of a send they do not name (a frame into an RPDO not valid), for a report.
  std::string drops_of(const dch::Sent& s) const {
    const auto it = drops_.find({s.path == dch::Path::Sdo, s.index, s.sub, s.value});
    if (it == drops_.end() || it->second.empty()) return "";
    std::string out;
    for (const auto& d : it->second)
      out += fmt::format("; dropped {} ms after it: {}", std::chrono::duration_cast<std::chrono::milliseconds>(d.at - s.at).count(), d.why);
    return out;
  }
  bool waiting() const { return !waiting_.empty(); }
  std::size_t matched() const { return matched_; }
  std::size_t misfiled() const { return misfiled_; }
  /// The log's entries of `path` from the last matched on, for a report.
  std::string around(dsim::DriveProbe::Taken::Path path, Clock::time_point at) const {
    std::string out;
    for (const auto p : paths(path)) {
      const auto& v = by_path_[static_cast<std::size_t>(p)];
      const auto from = cursor_[static_cast<std::size_t>(p)];
      if (p == dch::Path::Stream) out += "; stream:";
      if (p == dch::Path::Rpdo) out += " frames:";
      for (std::size_t i = from >= 3 ? from - 3 : 0, n = 0; i < v.size() && n < 8; ++i, ++n)
        out += fmt::format(" {}0x{:04X}:{:02X}=0x{:X}@{}ms", i == from ? "| " : "", v[i].index, v[i].sub, v[i].value,
                           std::chrono::duration_cast<std::chrono::milliseconds>(v[i].at - at).count());
    }
    return out.empty() ? " none" : out;
  }

 private:
  static std::vector<dch::Path> paths(dsim::DriveProbe::Taken::Path p) {
    using P = dsim::DriveProbe::Taken::Path;
    switch (p) {
      case P::Sdo: return {dch::Path::Sdo};
      case P::Rpdo: return {dch::Path::Rpdo, dch::Path::Stream};
      case P::Nmt: return {dch::Path::Nmt};
    }
    return {};
  }
  bool misfiled(const dsim::DriveProbe::Taken& w) {
    const auto it = std::ranges::find_if(elsewhere_, [&](const dch::Sent& e) {
      return (e.path == dch::Path::Sdo) == (w.path == dsim::DriveProbe::Taken::Path::Sdo) && e.index == w.index &&
             e.sub == w.sub && e.value == w.value;
    });
    if (it == elsewhere_.end()) return false;
    elsewhere_.erase(it);
    ++misfiled_;
    return true;
  }
  std::optional<dch::Sent> match(const dsim::DriveProbe::Taken& w) {
    std::optional<std::pair<dch::Path, std::size_t>> best;
    std::size_t best_skips = 0;
    for (const auto p : paths(w.path)) {
      const auto& v = by_path_[static_cast<std::size_t>(p)];
      const auto from = cursor_[static_cast<std::size_t>(p)];
      std::optional<std::size_t> found;
      for (std::size_t i = from; i < v.size(); ++i)
        if (fits(p, i, w)) {
          if (!found) found = i;
          // A send that may never have gone (into a pulled cable, or before the probe watched) is
          // the receipt only when no other of its kind follows.
          if (!shy(v[i])) {
            found = i;
            break;
          }
        }
      if (!found) continue;
      const auto i = *found;
      // Of the two logs an RPDO's field may come from, the one that passes over fewer sends
      // (each skipped is a frame taken as lost), then the send that went first: a control
      // frame's field matched in the stream's place would pass over the frame's other fields.
      const auto skips = i - from;
      if (!best || skips < best_skips ||
          (skips == best_skips && v[i].at < by_path_[static_cast<std::size_t>(best->first)][best->second].at)) {
        best = {p, i};
        best_skips = skips;
      }
    }
    if (!best) return unordered(w);
    cursor_[static_cast<std::size_t>(best->first)] = best->second + 1;
    used_[static_cast<std::size_t>(best->first)][best->second] = true;
    return by_path_[static_cast<std::size_t>(best->first)][best->second];
  }
  /// Of the two logs an RPDO's field may come from, the order the drive heard them merged in is a
  /// guess (the probe does not say which COB-ID carried it): a field the ordered match passed over
  /// is still a send, once. Only a write no send of its path holds is a break.
  std::optional<dch::Sent> unordered(const dsim::DriveProbe::Taken& w) {
    for (const bool shy_too : {false, true})
      for (const auto p : paths(w.path)) {
        const auto& v = by_path_[static_cast<std::size_t>(p)];
        for (std::size_t i = 0; i < v.size(); ++i)
          if (fits(p, i, w) && (shy_too || !shy(v[i]))) {
            used_[static_cast<std::size_t>(p)][i] = true;
            return v[i];
          }
      }
    return std::nullopt;
  }
  /// Send `i` of path `p`, not matched yet, may be the receipt of `w`. The door logs a send as it
  /// goes (a loaded host may take a moment between the link's write and the log's); the stream's
  /// frames are logged after they went.
  bool fits(dch::Path p, std::size_t i, const dsim::DriveProbe::Taken& w) const {
    const auto& s = by_path_[static_cast<std::size_t>(p)][i];
    return !used_[static_cast<std::size_t>(p)][i] && s.index == w.index && s.sub == w.sub && s.value == w.value &&
           (p == dch::Path::Stream || s.at <= w.at + kDoorLogSlack);
  }
  bool gone(const dch::Sent& s) const {
    return std::ranges::any_of(gone_, [&](const auto& g) { return s.at >= g.first && (!g.second || s.at <= *g.second); });
  }
  bool shy(const dch::Sent& s) const { return s.seq <= start_seq_ || gone(s); }
  /// The drop that names `s`, if one does.
  std::optional<std::size_t> drop_for(const dch::Sent& s) const {
    const auto it = drops_.find({s.path == dch::Path::Sdo, s.index, s.sub, s.value});
    if (it == drops_.end()) return std::nullopt;
    const auto& list = it->second;
    const auto d = std::ranges::find_if(list, [&](const Drop& x) {
      if (!x.disabled_by) return true;
      // The studio's own write that took the RPDO away, sent after the frame.
      const auto& sdo = by_path_[static_cast<std::size_t>(dch::Path::Sdo)];
      return std::ranges::any_of(sdo, [&](const dch::Sent& w) {
        return w.index == *x.disabled_by && w.sub == 1 && (w.value & 0x8000'0000u) && w.at >= s.at;
      });
    });
    if (d == list.end()) return std::nullopt;
    return static_cast<std::size_t>(d - list.begin());
  }

  bool named(const dch::Sent& s) {
    if (const auto d = drop_for(s)) {
      auto& list = drops_.at({s.path == dch::Path::Sdo, s.index, s.sub, s.value});
      ++named_[list[*d].why];
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*d));
      return true;
    }
    if (gone(s)) {
      ++named_["the cable was out"];
      return true;
    }
    return false;
  }

  std::uint64_t seq_ = 0;
  std::array<std::vector<dch::Sent>, 4> by_path_;  ///< by dch::Path
  std::array<std::size_t, 4> cursor_{};            ///< the next entry each path may match
  std::array<std::vector<char>, 4> used_;          ///< the entries a write was matched to
  std::deque<dsim::DriveProbe::Taken> waiting_;
  std::size_t matched_ = 0;
  std::map<std::string, std::uint64_t> elsewhere_seq_;
  std::vector<dch::Sent> elsewhere_;
  std::size_t misfiled_ = 0;
  std::array<std::size_t, 4> checked_{};  ///< the sends before it arrived or are named
  std::size_t stream_unnamed_ = 0;
  std::uint64_t start_seq_ = 0;           ///< the last send before the probe watched
  std::map<std::tuple<bool, std::uint16_t, std::uint8_t, std::uint32_t>, std::deque<Drop>> drops_;
  std::vector<std::pair<Clock::time_point, std::optional<Clock::time_point>>> gone_;
  std::map<std::string, std::size_t> named_;
};

inline const char* name(dsim::DriveProbe::Taken::Path p) {
  switch (p) {
    case dsim::DriveProbe::Taken::Path::Sdo: return "SDO";
    case dsim::DriveProbe::Taken::Path::Rpdo: return "RPDO";
    case dsim::DriveProbe::Taken::Path::Nmt: return "NMT";
  }
  return "?";
}
inline std::string describe(const dsim::DriveProbe::Taken& w) {
  if (w.path == dsim::DriveProbe::Taken::Path::Nmt) return fmt::format("NMT 0x{:02X}", w.value);
  return fmt::format("{} 0x{:04X}:{:02X} = 0x{:X}", name(w.path), w.index, w.sub, w.value);
}


}  // namespace explore
