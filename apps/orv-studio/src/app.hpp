#pragma once
// App: the studio's one state record (plain C++, GUI thread only). App::update changes it and
// returns a Task; App::subscription says which timers and filters run; the views read it.
// Members are grouped by the module that works on them. Records marked "shape only" carry the
// fields their owning module is specified with; that module adds the behaviour.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_log.hpp"
#include "bus_link.hpp"
#include "calib/calib_state.hpp"
#include "connection.hpp"
#include "data/od.hpp"
#include "data/pdo.hpp"
#include "data/pdo_write.hpp"
#include "eds/library.hpp"
#include "gateway/gateway_page.hpp"
#include "maint/maint_page.hpp"
#include "message.hpp"
#include "perf.hpp"
#include "scope/scope.hpp"
#include "scratch/scratch_page.hpp"
#include "subscription.hpp"
#include "task.hpp"
#include "theme/theme.hpp"
#include "update/update_state.hpp"

// ---- records of bus jobs in flight -------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

/// An expedited SDO read in flight: the automatic dictionary poll's read (`App.auto_poll_read`)
/// or the block program's read (`App.scratch_read`).
struct PendingSdoRead {
  std::uint16_t index = 0;
  std::uint8_t node = 0;
  std::uint8_t sub = 0;
  Instant sent_at{};
  bool operator==(const PendingSdoRead&) const = default;
};

/// The object-dictionary sidebar's read or write in flight (no node is recorded).
struct OdRead {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  Instant sent_at{};
  bool operator==(const OdRead&) const = default;
};

/// The one segmented upload in flight; background = started by the automatic poll.
struct SdoUpload {
  Instant started_at{};
  std::uint16_t index = 0;
  bool background = false;
  std::uint8_t node = 0;
  std::uint8_t sub = 0;
  bool operator==(const SdoUpload&) const = default;
};

/// The pending write of 0x6060:00 (the operation mode). Not part of the busy rule.
struct ModeWrite {
  std::uint8_t node = 0;
  Instant sent_at{};
  bool operator==(const ModeWrite&) const = default;
};

/// The calibration poll in flight.
struct CalibPoll {
  bool active = false;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const CalibPoll&) const = default;
};

/// One read of a PDO parameter (manual read and automatic synchronisation).
struct PdoReadRequest {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const PdoReadRequest&) const = default;
};

/// The manual PDO read of the Read button. Shape only.
struct PdoReadWatch {
  bool active = false;
  std::deque<PdoReadRequest> queue;
  std::uint32_t answered = 0;
  std::optional<Instant> last_sent;
  bool operator==(const PdoReadWatch&) const = default;
};

/// The automatic PDO synchronisation reads of one node. Shape only.
struct AutoPdoSyncQueue {
  std::uint8_t node = 0;
  std::deque<PdoReadRequest> reads;
  std::optional<Instant> head_sent_at;
  bool operator==(const AutoPdoSyncQueue&) const = default;
};

/// One SDO download of a PDO write sequence, for one node.
struct PdoWriteRequest {
  data::PdoWriteStep step;
  std::uint8_t node = 0;
  bool operator==(const PdoWriteRequest&) const = default;
};

/// The running PDO write sequence. Shape only.
struct PdoWriteQueue {
  enum class Kind : std::uint8_t { PdoPage = 0, AutoSync = 1, BlockMotion = 2, BlockSetpoint = 3 };
  std::vector<std::uint8_t> nodes;
  std::deque<PdoWriteRequest> requests;
  std::optional<Instant> sent_at;
  std::optional<Instant> busy_retry_at;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint32_t failed = 0;
  Kind kind = Kind::PdoPage;
  std::uint8_t busy_retries = 0;
  bool operator==(const PdoWriteQueue&) const = default;
};

enum class ProbeStepKind : std::uint8_t { IdentityRead = 0, HeartbeatWrite = 1, CalibSupportRead = 2, Idle = 3 };

struct ProbeStep {
  ProbeStepKind kind = ProbeStepKind::IdentityRead;  ///< never Idle in the queue
  std::uint8_t sub = 0;                              ///< 1..4 for IdentityRead, else ignored
  bool operator==(const ProbeStep&) const = default;
};

/// The node probe (`App.node_probe`, absent when no probe exists). Shape only.
struct NodeProbe {
  std::deque<ProbeStep> queue;
  ProbeStepKind current = ProbeStepKind::Idle;
  std::uint8_t current_sub = 0;
  Instant step_started{};
  std::optional<Instant> not_before;  ///< busy retry: no step before this
  std::uint8_t node = 0;
  bool pdo_sync_after = false;
  std::uint8_t busy_retries = 0;      ///< saturates at 255
  bool operator==(const NodeProbe&) const = default;
};

// LSS procedures: placeholders until the LSS module brings their state records.
struct LssBitrateChange {};
struct LssNodeIdChange {};
struct LssGlobalSwitch {};
struct LssFastscan {};

// ---- shell records -------------------------------------------------------------------------------

/// The four dialog flags; opening one does not close another.
struct Dialogs {
  bool about = false;
  bool settings = false;
  bool gateway_firmware = false;
  bool lss = false;
  bool operator==(const Dialogs&) const = default;
};

/// The close sequence: requested (wait 80 ms), close now, or nothing pending.
struct CloseState {
  enum class Phase : std::uint8_t { Requested = 0, Now = 1, Idle = 2 };
  Phase phase = Phase::Idle;
  WindowId window = 0;
  bool operator==(const CloseState&) const = default;
};

/// File dialogs asked for by the dispatch, served one per update in this order.
struct FileDialogRequests {
  bool tpdo_log_save = false;
  bool eds_open = false;
  bool scratch_save = false;
  bool scratch_open = false;
  bool operator==(const FileDialogRequests&) const = default;
};

/// A PDO table cell.
struct PdoCell {
  std::size_t pdo = 0;
  PdoField field{};
  bool operator==(const PdoCell&) const = default;
};

/// Widget operations on PDO cells asked for by the dispatch.
struct PdoWidgetRequests {
  std::optional<PdoCell> focus_select;  ///< focus the cell's input and select its text
  std::optional<PdoCell> select_all;    ///< select its text, focus unchanged
  std::optional<PdoCell> query_focus;   ///< ask whether it has the focus
  bool operator==(const PdoWidgetRequests&) const = default;
};

/// The sidebar splitter drag.
struct SidebarDrag {
  bool dragging = false;
  float start_x = 0;
  float start_width = 340;  ///< the width when the drag began
  bool operator==(const SidebarDrag&) const = default;
};

/// A scrolled list: the offset and, once known, the viewport height.
struct ScrollState {
  float offset = 0;
  std::optional<float> viewport;
  bool operator==(const ScrollState&) const = default;
};

/// The gateway's TX-FIFO statistics. Shape only.
struct TxFifoStats {
  std::optional<Instant> window_start;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> window;   ///< min, max of the open window
  std::optional<std::pair<std::uint16_t, std::uint16_t>> display;  ///< min, max of the last closed window
  std::uint16_t peak = 0;
  std::deque<std::uint16_t> history;  ///< up to 60 values
  void reset() { *this = TxFifoStats{}; }
  bool operator==(const TxFifoStats&) const = default;
};

/// What one EDS yields for one node id.
struct NodeModel {
  std::string eds_name;
  std::vector<data::OdEntry> od_entries;
  std::vector<data::PdoConfig> pdo_configs;
  std::optional<std::uint32_t> supported_modes;
  bool operator==(const NodeModel&) const = default;
};

/// What App::create needs from outside; tests pass fakes.
struct AppServices {
  std::shared_ptr<BusLink> link;                ///< none: the serial link manager is started
  std::shared_ptr<serial::BusEventList> bus_events;  ///< the link's event list (with `link`)
  std::optional<app_log::AppLog> log;           ///< none: app_log::init()
  std::function<void(int)> exit_process;        ///< none: std::exit
  std::ostream* diagnostics = nullptr;          ///< none: standard error
};

// ---- the record ----------------------------------------------------------------------------------

struct App {
  using Clock = SteadyClock;

  // -- shell --
  std::string status_text;
  app_log::AppLog log;         ///< default: drops lines (App::create opens the real one)
  bool perf_log = false;       ///< fixed for the run, from ORV_PERF_LOG
  PerfStats perf;
  bool lang_zh = false;        ///< the UI language is Simplified Chinese
  MainTab top_page = MainTab::Control;
  Dialogs dialogs;
  CloseState close_state;
  FileDialogRequests file_dialog_requests;
  std::function<void(int)> exit_process;  ///< ends the process (after an update install)
  std::ostream* diagnostics = nullptr;    ///< standard error unless a test redirects it

  // -- serial link and connection --
  std::shared_ptr<BusLink> link = std::make_shared<ClosedLink>();
  std::shared_ptr<serial::BusEventList> bus_events = std::make_shared<serial::BusEventList>();
  PortState port;
  std::vector<std::string> ports;
  std::optional<std::string> reconnect_port;

  // -- SYNC, bit rate and TX-FIFO --
  std::uint32_t sync_period_us = 1000;
  std::uint32_t sync_applied_us = 0;
  bool engine_streaming = false;
  std::uint32_t gateway_can_bitrate = 1000;
  bool gw_bitrate_read_pending = false;
  std::shared_ptr<std::atomic<bool>> link_up = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint16_t>> tx_fifo_level = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::uint16_t tx_fifo_last = 0;
  TxFifoStats tx_fifo_stats;

  // -- dictionary model and nodes --
  NodeModel default_model;
  std::string eds_name;
  eds::EdsLibrary eds_library;
  std::vector<data::NodeInfo> nodes;
  NodeTarget target;
  std::vector<data::OdEntry> od_entries;
  std::vector<data::OdEntry> od_defaults;
  std::vector<data::PdoConfig> pdo_configs;
  std::vector<data::PdoConfig> pdo_defaults;
  std::optional<std::uint32_t> supported_modes;

  // -- SDO bookkeeping --
  std::map<std::uint32_t, std::uint32_t> pending_reads;  ///< SDO key -> reads in flight

  std::optional<PendingSdoRead> auto_poll_read;
  std::optional<SdoUpload> upload;
  std::optional<OdRead> od_read;

  // -- node probe --
  std::optional<NodeProbe> node_probe;

  // -- LSS --
  std::optional<LssBitrateChange> lss_bitrate;
  std::optional<LssNodeIdChange> lss_node_id;
  std::optional<LssGlobalSwitch> lss_global;  ///< not a busy source
  std::optional<LssFastscan> lss_fastscan;    ///< not a busy source
  std::vector<std::string> lss_log;
  std::string lss_node_id_input;
  std::string lss_fastscan_base_input = "1";
  std::string lss_global_id_input;

  // -- drive control and calibration --
  DrivePage drive_page = DrivePage::Scope;
  std::optional<ModeWrite> mode_write;
  CalibPoll calib_poll;
  calib::CalibState calib;
  std::optional<Instant> calib_running_since;  ///< kept beside the calibration record

  // -- PDO page --
  PdoReadWatch pdo_read_watch;
  std::optional<AutoPdoSyncQueue> auto_pdo_sync_queue;
  std::optional<PdoWriteQueue> pdo_write_queue;
  std::optional<PdoCell> pdo_edit_cell;  ///< the cell being edited
  PdoWidgetRequests pdo_widget_requests;

  // -- sidebar and OD browser --
  float sidebar_width = 340;
  SidebarDrag sidebar_drag;
  bool sidebar_hidden = false;
  std::optional<std::size_t> editor_active;           ///< the OD row whose value editor is active
  std::optional<std::size_t> editor_focus_request;    ///< select all text of that row's editor
  std::optional<std::size_t> editor_followup_request; ///< ask whether that row's editor has the focus
  ScrollState od_list_scroll;
  float od_content_height = 0;  ///< height of the OD list's rows as the view lays them out
  bool od_scroll_clamp = false;

  // -- oscilloscope --
  scope::Scope scope;
  std::optional<Instant> frame_time;
  bool scope_capturing = false;                        ///< the target's capture runs
  std::map<std::uint8_t, bool> parked_scope_capturing; ///< node id -> its parked capture ran

  // -- block programs --
  scratch::ScratchPage scratch;
  std::optional<PendingSdoRead> scratch_read;

  // -- maintenance, gateway firmware, self-update --
  maint::MaintPage maint;
  gateway::GatewayPage gateway_page;
  update::UpdateState update_state;

  // ---- the loop ----

  /// Builds the state at start (EDS, serial link, configuration, log, ports, pages) and the start
  /// task: the update check 3 s later when automatic checks are on.
  static std::pair<App, Task> create(AppServices services = {});
  /// Runs the dispatch for one message, then turns at most one one-shot request into the task.
  Task update(Message message);
  /// The dispatch: carries one message out on the state.
  void handle_message(Message message);
  /// The sources that should run now.
  Subscription subscription() const;
  /// A bus job waits for an answer that the 5 ms tick drains.
  bool fast_tick_wanted() const;
  /// The toolkit theme of the effective theme (the state is not consulted).
  std::shared_ptr<const theme::ToolkitTheme> theme() const { return theme::toolkit_theme(theme::is_dark_theme()); }

  // ---- connection ----

  bool connected() const { return port.is_connected(); }
  /// The port list of the system (CIA402_DEV_ALL_PORTS = "1": every port and /dev's serial nodes).
  PortScan refresh_serial_ports() const;
  /// Stops SYNC when connected, closes the link and runs the closed-port handling.
  void disconnect_bus();
  /// Everything that waited for the bus is forgotten; status and log say the port closed.
  void on_port_closed();
  /// Writes the SYNC period to the gateway when connected (0 stops SYNC) and logs the attempt.
  void set_sync_period(std::uint32_t period_us);
  /// Sends the wanted SYNC period when it differs from the applied one.
  void apply_sync_period();
  /// Hands the block editor the known node ids (at the start of every dispatch).
  void sync_scratch_editor_nodes() {}
  /// The start dictionary: `res`/CiA402.eds ("res/CiA402.eds" without a resource folder), else the
  /// library's first entry, else the built-in sample; each step is reported on `err`.
  static std::pair<std::vector<data::NodeInfo>, NodeModel> start_model(const std::optional<std::filesystem::path>& res,
                                                                      const eds::EdsLibrary& library, std::ostream& err);
  /// The node list and model of a parsed EDS for node 1.
  static std::pair<std::vector<data::NodeInfo>, NodeModel> build_node_model(const eds::EdsFile& eds, std::string name);

  // ---- busy state (one SDO job at a time on the gateway) ----

  /// A bus job is under way: an automatic poll read, an upload, a sidebar read or write, a PDO
  /// write queue, the automatic PDO sync, the node probe, an LSS bit-rate or selective node-ID
  /// change, a streaming block program or its SDO read, a calibration run or all-submodes
  /// sequence, or the calibration poll. The LSS Global switch and Fastscan do not count.
  bool is_bus_busy() const;
  /// is_bus_busy(), or the manual PDO read of the Read button.
  bool is_busy() const;
  /// The target's scope or any parked node's scope captures.
  bool any_scope_capturing() const;

  // ---- performance statistics ----

  /// Records a 50 ms tick.
  void note_tick(Clock::time_point now);
  /// Records a block-canvas frame time in ms, when there is one.
  void note_frame_sample(std::optional<float> ms);
  /// The "[PERF] " line, at most once a second and only with perf_log on.
  std::optional<std::string> take_perf_report(Clock::time_point now);

  /// Hands one finished line to the application log.
  void log_line(std::string text) const { app_log::log(log, std::move(text)); }
  /// Standard error, or the stream a test gave.
  std::ostream& err() const;
};
