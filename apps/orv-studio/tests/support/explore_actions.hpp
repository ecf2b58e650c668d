#pragma once
// The user actions of the motion explorer, as plain data: a text form that round-trips (for the
// failure report and replays), a seeded generator of sequences and the simpler variants a shrinker
// tries. No App, no simulator here.
//
//   auto seq = explore::generate(seed);                 // 5-30 actions (the fixed seeds' mix)
//   auto draw = explore::draw(seed);                    // the random run's: its mix, variant and motor
//   std::string text = explore::format(seq);            // "enable-op pv-program/2500/1/0/400 stop/0 ..."
//   auto back = explore::parse(text);                   // the same actions
//   for (auto& smaller : explore::simpler(seq)) ...     // candidates, smallest first

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace explore {

enum class Kind : std::uint8_t {
  // Drive panel: the state buttons, the mode buttons, the mode's Update.
  Shutdown, SwitchOn, EnableOp, DisableOp, DisableVoltage, QuickStop, FaultReset,
  Halt, Resume, NewSetpoint, SetMode,
  // Sidebar: a value typed into an object's row and written (a = object, b = value).
  Write,
  // Block page: a program runs (a = mode, b = target, c = with "enable motor", d = CSP vmax); Stop.
  Program, Stop,
  // Toolbar: NMT to the node (a = command), Close Device then the same port again, a switch to the
  // other port and back.
  Nmt, CloseReopen, PortSwitch,
  // Calibration page: start, then cancel after a ms (a < 0: let it run to its end).
  Calib,
  // Outside the studio: the gateway says nothing for a ms, the drive faults.
  SilentGateway, DriveFault,
  // PDO page: RPDO1 edited and written (a: 0 = 0x60FF's slot maps 0x607A, 1 = that slot removed,
  // 2 = disabled, 3 = synchronous (transmission type 1), 4 = the page's Reset to the dictionary's).
  PdoWrite,
  // The gateway's USB cable pulled (the gateway goes off), plugged in again after a ms; the user
  // connects to it again and picks the node.
  Unplug,
  // Never generated: the drive's firmware enables it at 1500 counts/s behind the studio's back, so
  // that a test can show the explorer catching a drive that moves on its own.
  RunsAway,
  // SilentGateway and Unplug cut in two, any action in between: the silence (or the pulled cable)
  // lasts from its begin to its end, or to the sequence's end.
  SilenceBegin, SilenceEnd, UnplugBegin, UnplugEnd,
};

struct Action {
  Kind kind{};
  std::int64_t a = 0, b = 0, c = 0, d = 0;
  /// How long the user waits after it before the next action (ms).
  std::int64_t dwell = 200;
  bool operator==(const Action&) const = default;
};
using Sequence = std::vector<Action>;

/// The sidebar objects the explorer writes (`Action::a` of Write).
struct WriteTarget {
  std::uint16_t index;
  std::uint8_t sub;
  const char* name;
};
inline constexpr WriteTarget kWriteTargets[] = {
    {0x6040, 0, "controlword"},  {0x6060, 0, "mode"},         {0x607A, 0, "target-position"},
    {0x60FF, 0, "target-velocity"}, {0x6081, 0, "profile-velocity"}, {0x1400, 1, "rpdo1-cobid"},
    {0x1600, 0, "rpdo1-count"},  {0x6071, 0, "target-torque"}, {0x1402, 1, "rpdo3-cobid"},
    {0x1402, 2, "rpdo3-transmission"},
    // The control RPDO's own objects: refused while it is valid, as the drive has it.
    {0x1600, 2, "rpdo1-map2"},   {0x1400, 2, "rpdo1-transmission"},
};
inline constexpr std::int64_t kWriteTargetCount = sizeof(kWriteTargets) / sizeof(kWriteTargets[0]);

inline constexpr std::string_view kNames[] = {
    "shutdown", "switch-on", "enable-op", "disable-op", "disable-voltage", "quick-stop", "fault-reset",
    "halt",     "resume",    "new-setpoint", "set-mode", "write",          "program",    "stop",
    "nmt",      "close-reopen", "port-switch", "calib",  "silent-gateway", "drive-fault", "pdo-write",
    "unplug",   "runs-away", "silence-begin", "silence-end", "unplug-begin", "unplug-end",
};
/// How many of a..d each kind carries in its text.
inline constexpr int kArgs[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0};

inline std::string format(const Action& x) {
  std::ostringstream o;
  o << kNames[static_cast<int>(x.kind)];
  const std::int64_t args[] = {x.a, x.b, x.c, x.d};
  for (int i = 0; i < kArgs[static_cast<int>(x.kind)]; ++i) o << '/' << args[i];
  o << '@' << x.dwell;
  return o.str();
}
inline std::string format(const Sequence& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + format(x);
  return out;
}

/// The actions of `format`'s text; none when a word is no action.
inline std::optional<Sequence> parse(std::string_view text) {
  Sequence out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    Action x;
    auto at = word.find('@');
    if (at != std::string::npos) {
      try {
        x.dwell = std::stoll(word.substr(at + 1));
      } catch (...) {
        return std::nullopt;
      }
      word.resize(at);
    }
    std::vector<std::string> parts;
    std::istringstream w(word);
    for (std::string p; std::getline(w, p, '/');) parts.push_back(p);
    if (parts.empty()) return std::nullopt;
    int k = -1;
    for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
      if (kNames[i] == parts[0]) k = i;
    if (k < 0 || static_cast<int>(parts.size()) != 1 + kArgs[k]) return std::nullopt;
    x.kind = static_cast<Kind>(k);
    std::int64_t* args[] = {&x.a, &x.b, &x.c, &x.d};
    try {
      for (std::size_t i = 1; i < parts.size(); ++i) *args[i - 1] = std::stoll(parts[i], nullptr, 0);
    } catch (...) {
      return std::nullopt;
    }
    out.push_back(x);
  }
  return out;
}

/// Modes of the programs and of the panel's Update: PP, PV, CSP, CSV.
inline constexpr std::int64_t kModes[] = {1, 3, 8, 9};
/// NMT commands as the toolbar sends them (NmtCommand's values).
inline constexpr std::int64_t kNmt[] = {0x01, 0x80, 0x02, 0x81, 0x82};

/// How a sequence is drawn. The default is the mix the fixed seeds were drawn with (a seed's
/// sequence stays what it was); the random run's splits the silence and the unplug and plants the
/// shapes plain draws almost never make.
struct Mix {
  bool split = false;  ///< a silence and an unplug as a begin and an end, any action in between
  int shapes = 0;      ///< the chance in 100, at each action, that a rare shape is planted there
};
inline constexpr Mix kRandomMix{.split = true, .shapes = 8};

/// A sequence of 5-30 actions from `seed` (a planted shape may add up to four). The mix leans to
/// what a user does between the rarer outside events: commands, writes and programs, with NMT
/// Start more likely after a change away.
inline Sequence generate(std::uint64_t seed, const Mix& mix = {}) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  auto velocity = [&] { return (pick(0, 1) ? 1 : -1) * pick(1, 50) * 100; };
  auto position = [&] { return pick(-60, 60) * 1000; };
  const auto n = pick(5, 30);
  Sequence s;
  bool away = false;  // the node was last sent out of Operational
  bool silent = false, unplugged = false;  // a begin without its end so far
  // Relative weights of the kinds, in Kind's order; the split mix draws the begins in place of the
  // whole silence and unplug, and the ends by a chance of their own.
  std::vector<int> weights = {5, 5, 8, 4, 2, 2, 3, 4, 4, 4, 5, 9, 12, 6, 5, 2, 2, 3, 1, 2, 3, 2, 0};
  if (mix.split) {
    weights[static_cast<int>(Kind::SilentGateway)] = weights[static_cast<int>(Kind::Unplug)] = 0;
    weights.insert(weights.end(), {2, 0, 2, 0});
  }
  std::discrete_distribution<int> kind_of(weights.begin(), weights.end());
  auto fill = [&](Action& x) {
    switch (x.kind) {
      case Kind::SetMode: x.a = kModes[pick(0, 3)]; break;
      case Kind::Write: {
        switch (kWriteTargets[x.a].index) {
          case 0x6040: {
            constexpr std::int64_t cws[] = {0x0006, 0x0007, 0x010F, 0x0000, 0x0002, 0x0080};
            x.b = cws[pick(0, 5)];
            break;
          }
          case 0x6060: x.b = kModes[pick(0, 3)]; break;
          case 0x607A: x.b = position(); break;
          case 0x60FF: x.b = velocity(); break;
          case 0x6081: x.b = pick(5, 80) * 100; break;
          case 0x1400: x.b = kWriteTargets[x.a].sub == 1 ? (pick(0, 1) ? 0x80000201 : 0x201) : (pick(0, 1) ? 255 : 1); break;
          case 0x1600: x.b = kWriteTargets[x.a].sub == 0 ? (pick(0, 1) ? 0 : 3) : (pick(0, 1) ? 0x607A0020 : 0x60FF0020); break;
          case 0x6071: x.b = pick(-100, 100) * 10; break;
          case 0x1402: x.b = kWriteTargets[x.a].sub == 1 ? (pick(0, 1) ? 0x80000401 : 0x401) : (pick(0, 1) ? 255 : 1); break;
        }
        break;
      }
      case Kind::Program:
        x.a = kModes[pick(0, 3)];
        x.b = (x.a == 1 || x.a == 8) ? position() : velocity();
        x.c = pick(0, 2) != 0;
        x.d = pick(10, 80) * 100;
        x.dwell = pick(3, 8) * 100;
        break;
      case Kind::Nmt:
        x.a = away && pick(0, 1) ? 0x01 : kNmt[pick(0, 4)];
        away = x.a != 0x01;
        break;
      case Kind::PortSwitch: x.a = pick(2, 8) * 100; break;
      case Kind::Calib: x.a = pick(0, 2) == 0 ? -1 : pick(0, 4) * 50; break;
      case Kind::SilentGateway: x.a = pick(2, 10) * 1000; break;
      case Kind::PdoWrite: x.a = pick(0, 4); break;
      case Kind::Unplug: x.a = pick(2, 10) * 100; break;
      // A silence outlasts the gateway watch's bound about half the time before the next action.
      case Kind::SilenceBegin: silent = true; x.dwell = pick(1, 8) * 500; break;
      case Kind::SilenceEnd: silent = false; break;
      case Kind::UnplugBegin: unplugged = true; break;
      case Kind::UnplugEnd: unplugged = false; break;
      default: break;
    }
  };
  auto add = [&](Kind k, std::int64_t a = 0, std::int64_t b = -1) {
    Action x;
    x.kind = k;
    x.a = a;
    x.dwell = pick(1, 3) * 100;
    fill(x);
    if (b >= 0) x.b = b;
    s.push_back(x);
  };
  auto write_index = [](std::uint16_t index, std::uint8_t sub) {
    for (std::int64_t i = 0; i < kWriteTargetCount; ++i)
      if (kWriteTargets[i].index == index && kWriteTargets[i].sub == sub) return i;
    return std::int64_t{0};
  };
  // A drive set moving, its control RPDO disabled (or unmapped) from the sidebar, then a halt path.
  auto moving_then_rpdo_off_then_halt = [&] {
    if (pick(0, 3)) {
      Action x;
      x.kind = Kind::Program;
      fill(x);
      x.c = 1;
      s.push_back(x);
    } else {
      add(Kind::Write, write_index(0x60FF, 0));
      add(Kind::EnableOp);
      add(Kind::Resume);
    }
    if (pick(0, 3)) add(Kind::Write, write_index(0x1400, 1), 0x80000201);
    else add(Kind::Write, write_index(0x1600, 0), 0);
    constexpr Kind halts[] = {Kind::Stop,     Kind::Halt,        Kind::DisableOp,  Kind::QuickStop,    Kind::Shutdown,
                              Kind::Nmt,      Kind::Nmt,         Kind::SetMode,    Kind::CloseReopen,  Kind::PortSwitch,
                              Kind::Calib,    Kind::SilenceBegin, Kind::UnplugBegin, Kind::DriveFault};
    const Kind h = halts[pick(0, static_cast<std::int64_t>(std::size(halts)) - 1)];
    add(h);
    if (h == Kind::Nmt && s.back().a == 0x01) {
      s.back().a = 0x02;
      away = true;
    }
  };
  // A sidebar write held back (a Stopped node's busy back-off, a silent gateway, a program's own
  // traffic), then Reset Node before it went.
  auto write_waiting_then_reset = [&] {
    switch (pick(0, 2)) {
      case 0:
        add(Kind::Nmt);
        s.back().a = 0x02;
        away = true;
        break;
      case 1: add(Kind::SilenceBegin); s.back().dwell = pick(1, 6) * 500; break;
      default: {
        Action x;
        x.kind = Kind::Program;
        fill(x);
        s.push_back(x);
        break;
      }
    }
    constexpr std::uint16_t objects[] = {0x6040, 0x6060, 0x607A, 0x60FF};
    add(Kind::Write, write_index(objects[pick(0, 3)], 0));
    s.back().dwell = pick(0, 2) ? 100 : 300;
    add(Kind::Nmt);
    s.back().a = pick(0, 3) ? 0x81 : 0x82;
    away = true;
  };
  while (static_cast<std::int64_t>(s.size()) < n) {
    if (mix.shapes && !silent && !unplugged && pick(0, 99) < mix.shapes) {
      if (pick(0, 1)) moving_then_rpdo_off_then_halt();
      else write_waiting_then_reset();
      continue;
    }
    Action x;
    x.kind = static_cast<Kind>(kind_of(rng));
    if (away && pick(0, 2) == 0) x.kind = Kind::Nmt;
    // One outside event at a time; its end comes after a few actions.
    if (silent || unplugged) {
      if (x.kind == Kind::SilenceBegin || x.kind == Kind::UnplugBegin || pick(0, 2) == 0)
        x.kind = silent ? Kind::SilenceEnd : Kind::UnplugEnd;
    }
    x.dwell = pick(1, 4) * 100;
    if (x.kind == Kind::Write) x.a = pick(0, kWriteTargetCount - 1);
    fill(x);
    s.push_back(x);
  }
  return s;
}

/// The simulated drive a random sequence runs against, drawn from its seed apart from its actions.
struct Environment {
  std::string variant;         ///< "" for the stock simulator, else an ORV_EXPLORE_VARIANT name
  bool default_motor = false;  ///< the drive's own 0x607F, not the explorer's stiff motor
  bool two_drives = false;     ///< a second drive (node 2) on port A, which nothing may reach
  bool operator==(const Environment&) const = default;
};
inline constexpr std::string_view kVariants[] = {"cyclic-ignores-halt", "slow-enable", "no-setpoint-ack", "timed",
                                                 "io-beside"};
// Also by name (ORV_EXPLORE_VARIANT), not drawn yet: "loses-control-frames" (one control frame in
// four lost on the bus) and "mode-only-switched-on" (a mode refused while enabled) find runs that
// wait on a drive their lost frames left standing.
/// A third of the seeds draw a variant, a third the default motor, half a second drive.
inline Environment environment(std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 0x5EEDull);
  auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  Environment e;
  if (pick(0, 2) == 0) e.variant = kVariants[pick(0, static_cast<std::int64_t>(std::size(kVariants)) - 1)];
  e.default_motor = pick(0, 2) == 0;
  e.two_drives = pick(0, 1) == 0;
  return e;
}
/// The environment as the shell sets it for a replay.
inline std::string format(const Environment& e) {
  return "ORV_EXPLORE_VARIANT=" + (e.variant.empty() ? std::string("none") : e.variant) +
         " ORV_EXPLORE_MOTOR=" + (e.default_motor ? "default" : "stiff") +
         " ORV_EXPLORE_DRIVES=" + (e.two_drives ? "2" : "1");
}

/// A random run's sequence and environment of `seed`.
struct Draw {
  Sequence sequence;
  Environment environment;
};
inline Draw draw(std::uint64_t seed) { return {generate(seed, kRandomMix), environment(seed)}; }

/// Simpler variants of `s` for a shrinker, in the order worth trying: chunks left out (halves down
/// to single actions), then each action made plainer (the shortest dwell and silence, round targets).
inline std::vector<Sequence> simpler(const Sequence& s) {
  std::vector<Sequence> out;
  for (std::size_t chunk = s.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at + chunk <= s.size(); at += chunk) {
      Sequence t(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at));
      t.insert(t.end(), s.begin() + static_cast<std::ptrdiff_t>(at + chunk), s.end());
      if (!t.empty()) out.push_back(std::move(t));
    }
    if (chunk == 1) break;
  }
  auto plainer = [](Action x) {
    const auto dwell = x.dwell;
    x.dwell = std::min<std::int64_t>(x.dwell, 100);
    switch (x.kind) {
      case Kind::SilentGateway: x.a = std::min<std::int64_t>(x.a, 2000); break;
      case Kind::PortSwitch:
      case Kind::Unplug: x.a = std::min<std::int64_t>(x.a, 200); break;
      // The silence lasts its dwell at least: a shorter one is another shape, tried by a chunk left out.
      case Kind::SilenceBegin: x.dwell = std::min<std::int64_t>(dwell, 2000); break;
      case Kind::Program:
        x.c = 0;
        x.dwell = std::min<std::int64_t>(x.dwell, 300);
        break;
      case Kind::Calib:
        if (x.a > 0) x.a = 0;
        break;
      default: break;
    }
    return x;
  };
  auto rounder = [](Action x) {
    auto round = [](std::int64_t v, std::int64_t step) { return v == 0 ? v : (v > 0 ? 1 : -1) * std::max(step, (std::abs(v) / step) * step); };
    if (x.kind == Kind::Program) {
      x.b = round(x.b, 1000);
      x.d = 4000;
    } else if (x.kind == Kind::Write && (kWriteTargets[x.a].index == 0x607A || kWriteTargets[x.a].index == 0x60FF)) {
      x.b = round(x.b, 1000);
    }
    return x;
  };
  for (auto simplify : {+plainer, +rounder})
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto t = s;
      t[i] = simplify(t[i]);
      if (t[i] != s[i]) out.push_back(std::move(t));
    }
  return out;
}

/// About how long a run of `s` takes on an idle machine, set-up and aftermath included: what a
/// time budget checks before it starts one.
inline std::chrono::milliseconds expected_duration(const Sequence& s) {
  std::int64_t ms = 1200 + 700;
  for (const auto& x : s) {
    ms += x.dwell;
    switch (x.kind) {
      case Kind::SilentGateway: ms += x.a; break;
      case Kind::PortSwitch: ms += x.a + 300; break;
      case Kind::CloseReopen: ms += 300; break;
      case Kind::Program: ms += 500; break;
      case Kind::Calib: ms += x.a < 0 ? 1200 : x.a + 400; break;
      case Kind::Nmt: ms += x.a == 0x81 || x.a == 0x82 ? 100 : 0; break;
      case Kind::PdoWrite: ms += 300; break;
      case Kind::Unplug: ms += x.a + 1300; break;
      case Kind::UnplugBegin: ms += 300; break;
      case Kind::UnplugEnd: ms += 1000; break;
      default: break;
    }
  }
  return std::chrono::milliseconds(ms);
}

/// The open finding of explorer-findings.md a sequence would run into, by its shape; none when it
/// has none of them. A random run skips these (ORV_EXPLORE_SKIP_OPEN=0 runs them).
inline std::optional<std::string> known_open(const Sequence&) {
  // None open now; a new finding adds its shape here until it is fixed.
  return std::nullopt;
}

/// What a run of a sequence found: nothing, or the first invariant that broke.
struct Verdict {
  bool clean = true;
  std::string invariant;  ///< a short name: the same name is the same fault for the shrinker
  std::string detail;
  std::size_t action = 0;  ///< the action it broke after (its position in the sequence)
};

/// The smallest variant of `s` that still breaks `invariant` under `run`, trying `simpler`'s
/// candidates until none breaks it or `budget` runs out. `tries` counts the runs.
template <class Run>
Sequence shrink(Sequence s, const std::string& invariant, Run&& run, std::chrono::steady_clock::time_point budget,
                std::size_t* tries = nullptr) {
  for (bool smaller = true; smaller && std::chrono::steady_clock::now() < budget;) {
    smaller = false;
    for (auto& candidate : simpler(s)) {
      if (std::chrono::steady_clock::now() >= budget) break;
      if (tries) ++*tries;
      const Verdict v = run(candidate);
      if (!v.clean && v.invariant == invariant) {
        // What came after the break played no part in it.
        if (v.action + 1 < candidate.size()) candidate.resize(v.action + 1);
        s = std::move(candidate);
        smaller = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace explore
