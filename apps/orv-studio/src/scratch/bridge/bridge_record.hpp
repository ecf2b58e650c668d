#pragma once
// The block bridge's state in App: what a running block program has handed to the bus and the
// graph engine (set-points, streams, halts), what came back (event counts, engine statistics), and
// the run's start and smooth-stop deadline. Logic file: no Qt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph_engine/graph.hpp"
#include "message.hpp"
#include "scratch/bridge/bridge_state.hpp"
#include "scratch/bridge/rpdo_plan.hpp"
#include "scratch/bridge/stream_job.hpp"

namespace scratch::bridge {

/// An LSS procedure asked for while the drives' halts go out: it starts once they are.
struct LssStart {
  enum class Kind : std::uint8_t { NodeId, Global, Fastscan };
  Kind kind = Kind::NodeId;
  std::uint8_t from = 0;  ///< the node renumbered (NodeId only)
  std::uint8_t id = 0;    ///< the new ID, the global ID or the fastscan's base
  bool operator==(const LssStart&) const = default;
};

/// A close of the port or the window, or a step that resets or reconfigures the bus (LSS, a CAN
/// bit-rate switch, a gateway update), waiting for the halts it sent: it goes once each is
/// confirmed. Where one is not, the window's close asks the user (a signal's goes on, said on
/// standard error); the others go on, the halt owed to its port.
struct CloseWait {
  /// What goes once the halts are out. The window's close outranks everything; Close Device and a
  /// port switch outrank the bus steps, which would have no port to work on; within a rank the one
  /// asked last goes.
  enum class Then : std::uint8_t { Lss = 0, Bitrate = 1, GatewayUpdate = 2, SwitchPort = 3, Disconnect = 4, CloseWindow = 5 };
  static constexpr int rank(Then t) {
    return t == Then::CloseWindow ? 2 : t == Then::SwitchPort || t == Then::Disconnect ? 1 : 0;
  }
  Then then = Then::CloseWindow;
  std::string port;  ///< the port switched to
  std::uint32_t bitrate = 0;  ///< the CAN bit rate chosen
  LssStart lss;               ///< the LSS procedure asked for
  bool called_off = false;    ///< the user stopped the step meanwhile: only the halts go
  WindowId window = 0;
  std::optional<int> signal;
  std::chrono::steady_clock::time_point rpdo_until{};  ///< halts by RPDO watched until then
  std::optional<std::chrono::steady_clock::time_point> sdo_until;  ///< then halts by SDO answered until this
  std::set<std::uint8_t> taken;           ///< halts by RPDO the drive showed taken
  bool silence = false;                   ///< the gateway fell silent meanwhile: no halt was seen taken
  std::vector<std::uint8_t> unconfirmed;  ///< the drives the notice names
  bool asking = false;                    ///< the window asks: wait, or close anyway
  bool waiting = false;                   ///< the user chose to wait for the halts
  /// "1, 2": the drives the notice names, as its texts show them.
  std::string unconfirmed_text() const {
    std::string out;
    for (const auto n : unconfirmed) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
  }
  /// A request of `then` with what it needs: the port switched to, the rate chosen, the procedure.
  static CloseWait asked(Then then, std::string port = {}, std::uint32_t bitrate = 0, LssStart lss = {}) {
    CloseWait w;
    w.then = then;
    w.port = std::move(port);
    w.bitrate = bitrate;
    w.lss = lss;
    return w;
  }
  bool operator==(const CloseWait&) const = default;
};

/// The engine errors kept for the page, newest last.
inline constexpr std::size_t kMaxEngineErrors = 8;

struct BridgeState {
  std::optional<std::chrono::steady_clock::time_point> run_started;    ///< when the current program was started
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;  ///< end of the smooth stop granted to a program
  std::optional<RunPdoRead> run_read;                        ///< a Run reading its drives' PDOs first
  std::map<std::uint8_t, ScratchSetpoint> setpoints;         ///< waiting for their RPDO
  std::map<std::uint8_t, ScratchStreamJob> pending_streams;  ///< waiting for the RPDO writes
  /// The RPDO set-up of a pending stream while another job (a second drive's stream, a set-point's
  /// RPDO) holds the PDO write queue: it goes next.
  std::map<std::uint8_t, RpdoPlan> waiting_stream_rpdos;
  std::set<std::uint8_t> streaming_nodes;                    ///< streams being started or running
  std::set<std::uint8_t> engine_axes;  ///< given to the engine, until it reports the axis or itself stopped
  std::map<std::uint8_t, ScratchStreamJob> active_streams;   ///< handed to the engine
  /// The RPDOs as written when a stream was handed to the engine: its frames are read back by
  /// them, also once a reset has made the node's record unknown.
  std::map<std::uint8_t, std::vector<data::PdoConfig>> stream_layouts;
  std::map<std::uint8_t, SdoHalt> sdo_halts;                 ///< halts awaiting their SDO answer
  /// Halts not delivered yet, by the port they are owed on and the node: node 1 of each gateway
  /// keeps its own.
  std::map<std::pair<std::string, std::uint8_t>, PendingHalt> pending_halts;
  /// A Reset Node or Reset Communication sent, until the node's boot-up shows it arrived: an NMT
  /// command has no answer, and one lost in a short silence leaves the drive as it was.
  struct ResetSent {
    std::chrono::steady_clock::time_point at{};
    std::string port;
    NmtCommand command = NmtCommand::ResetNode;
    bool driven = false;  ///< the studio had set the drive going, or owed it a halt
    bool operator==(const ResetSent&) const = default;
  };
  std::map<std::uint8_t, ResetSent> resets_unseen;
  std::optional<HeldResume> held_resume;                     ///< a panel resume waiting for its hold set-point
  /// A position mode (a program's, or the panel's Update) for a drive still coasting after its
  /// halt: it goes once the drive stands (or at `by`), so that its hold is where the drive stands,
  /// not where it passed.
  struct ModeAfterStand {
    std::int8_t mode = 0;
    std::chrono::steady_clock::time_point by{};
    bool panel = false;  ///< the panel's Update: it outlives no run, and its confirmation waits from the send
    /// The SDO write of the mode's set-point hold, not answered yet (0: none): no RPDO carries it.
    std::uint64_t hold_token = 0;
    bool hold_written = false;  ///< that hold went (or none was needed): the mode goes once the drive stands
    bool operator==(const ModeAfterStand&) const = default;
  };
  std::map<std::uint8_t, ModeAfterStand> modes_after_stand;
  /// A zero velocity held while the engine streamed: set-points it had queued before it took the
  /// stop could go out after it, so the hold goes again once the engine reports the axis stopped.
  struct StreamHold {
    std::pair<std::uint16_t, std::uint32_t> hold;
    bool axis_stopped = false;
  };
  std::map<std::uint8_t, StreamHold> holds_after_stream;
  /// How the halts of the run's end went (RPDO or SDO, per node), and the end's own text they
  /// follow on the status line and the monitor; none while a run goes on.
  std::map<std::uint8_t, std::string> halt_routes;
  std::optional<std::string> halt_report_base;
  /// What became of the halts since the run began (not delivered, delivered later): the monitor
  /// shows them under the run's end, which they never replace. The newest kMaxHaltNews, oldest first.
  std::vector<std::string> halt_news;
  static constexpr std::size_t kMaxHaltNews = 4;
  /// A new run, or a Stop about to end this one: the last end and its halts' news are done with.
  void forget_run_end() {
    halt_routes.clear();
    halt_report_base.reset();
    halt_news.clear();
  }
  std::string halt_port;                                     ///< the port last opened: where pending halts belong
  /// The port whose drives the run (or the Run's PDO read) commands: the one last opened when it
  /// started, open or not. Its nodes are that port's drives, never the same IDs on another port.
  std::string run_port;
  /// While a close sends its halts: node -> (controlword, by SDO), for the close's log.
  std::optional<std::map<std::uint8_t, std::pair<std::uint16_t, bool>>> close_halts;
  std::optional<CloseWait> close_wait;
  /// The close goes on whatever its halts did: nothing more is halted or waited for on its way out.
  bool close_halts_done = false;
  std::map<std::uint8_t, NmtCommand> nmt_sent;               ///< the NMT command last sent to each node
  /// A state change sent that no heartbeat has shown taken yet: when it went, and the beats since
  /// that still show another state.
  struct NmtUnseen {
    std::chrono::steady_clock::time_point at{};
    int against = 0;
    bool operator==(const NmtUnseen&) const = default;
  };
  std::map<std::uint8_t, NmtUnseen> nmt_unseen;
  /// An NMT command the user asked for that waits for the node's halts by SDO: a node outside
  /// Operational drops a halt by RPDO, and a Stopped one takes no SDO either.
  std::map<std::uint8_t, NmtCommand> nmt_after_halt;
  std::map<std::uint8_t, std::uint64_t> traj_done_counts;    ///< TrajectoryDone events; only grow
  std::map<std::uint8_t, std::uint64_t> axis_stopped_counts; ///< axis stops; only grow
  std::map<std::uint8_t, std::uint64_t> emcy_counts;         ///< emergencies other than error reset; only grow
  StepStats step_stats;
  graph_engine::EngineEvent::TickStats engine_stats;         ///< the last statistics
  graph_engine::EngineEvent::FramesSent engine_last_tx;
  std::vector<std::string> engine_errors;                    ///< the newest kMaxEngineErrors, oldest first
};

}  // namespace scratch::bridge
