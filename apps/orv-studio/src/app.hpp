#pragma once
// App: the studio's one state record (plain C++, GUI thread only). App::update changes it and
// returns a Task; App::subscription says which timers and filters run; the views read it.
// Members are grouped by the module that works on them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_log.hpp"
#include "bus_link.hpp"
#include "calib/calib_bus.hpp"
#include "calib/calib_state.hpp"
#include "connection.hpp"
#include "connection_state.hpp"
#include "data/od.hpp"
#include "data/pdo.hpp"
#include "data/pdo_write.hpp"
#include "drive/motion_owner.hpp"
#include "drive/drive_commands.hpp"
#include "drive/observations.hpp"
#include "eds/library.hpp"
#include "gateway/gateway_page.hpp"
#include "graph_engine/handle.hpp"
#include "lss/lss.hpp"
#include "lss/lss_state.hpp"
#include "maint/maint_page.hpp"
#include "message.hpp"
#include "node_model.hpp"
#include "pdo/pdo_queue.hpp"
#include "pdo/pdo_state.hpp"
#include "perf.hpp"
#include "scope/scope.hpp"
#include "scope/scope_capture.hpp"
#include "scratch/bridge/bridge_record.hpp"
#include "scratch/scratch_page.hpp"
#include "sdo/node_probe.hpp"
#include "sdo/sdo_book.hpp"
#include "sdo/sidebar_state.hpp"
#include "serial/tx_fifo.hpp"
#include "shell_state.hpp"
#include "subscription.hpp"
#include "sync_state.hpp"
#include "task.hpp"
#include "tpdo_log/tpdo_log.hpp"
#include "theme/theme.hpp"
#include "update/update_state.hpp"

using SteadyClock = std::chrono::steady_clock;

using calib::CalibPoll;
using drive::ModeWrite;
using lss::LssBitrateChange;
using lss::LssFastscan;
using lss::LssGlobalSwitch;
using lss::LssNodeIdChange;

using TxFifoStats = serial::TxFifoStats;

/// What App::create needs from outside; tests pass fakes.
struct AppServices {
  std::shared_ptr<BusLink> link;                ///< none: the serial link manager is started
  std::shared_ptr<serial::BusEventList> bus_events;  ///< the link's event list (with `link`)
  std::optional<app_log::AppLog> log;           ///< none: app_log::init()
  std::ostream* diagnostics = nullptr;          ///< none: standard error
  std::optional<graph_engine::GraphEngineHandle> engine;  ///< none: graph_engine::spawn on `link`
};

// ---- the record ----------------------------------------------------------------------------------

struct App {
  using Clock = SteadyClock;

  // -- time --
  std::function<Instant()> clock;  ///< none: the steady clock; tests step their own
  /// The one clock that every service and watchdog reads.
  Instant now() const { return clock ? clock() : Clock::now(); }

  // -- shell --
  ShellState shell;  ///< the status line, the log, the pages and dialogs shown, the close sequence

  // -- serial link, connection and SYNC --
  ConnectionState conn;  ///< the link, the port, the gateway's watch and CAN bit rate
  SyncState sync;        ///< the SYNC period, the graph engine it paces, the gateway's TX-FIFO

  // -- dictionary model and nodes --
  DictionaryState dict;  ///< the EDS models, the node list, the target's dictionary and PDO lists

  // -- SDO bookkeeping, bus observations, node probe --
  sdo::SdoBook sdo_book;           ///< the SDO reads, the upload and the sidebar's job in flight
  drive::BusObservations observed;  ///< what the received TPDOs said of each drive
  sdo::ProbeState probe;           ///< the node probe, the nodes probed, the identities read

  // -- dictionary poll --
  // (its record: sidebar, below)
  static constexpr std::int8_t kNoPollMode = sdo::SidebarState::kNoPollMode;

  // -- LSS --
  lss::LssState lss;  ///< the LSS dialog: sessions, log, typed texts

  // -- drive control and calibration --
  drive::DrivePanel drive_panel;                 ///< the mode picker, the mode write waiting for its confirmation
  drive::MotionOwner motion;                     ///< per node: what was commanded by any path, what the drive reported
  calib::CalibState calib;
  calib::CalibBus calib_bus;  ///< the calibration reads and re-reads in flight, and the mode it found

  // -- PDO page --
  pdo::PdoBus pdo_bus;      ///< the PDO reads, writes and automatic set-up in flight, and what they read
  pdo::PdoTable pdo_table;  ///< the tables' edited cell, selection, hover and widget requests

  // -- sidebar and OD browser --
  sdo::SidebarState sidebar;

  // -- oscilloscope --
  scope::Scope scope;
  scope::ScopeCapture scope_capture;  ///< the captures' run, their stop cause and the last frame's time
  tpdo_log::TpdoLogger tpdo_log;                       ///< the CSV log of received frames

  // -- block programs --
  scratch::ScratchPage scratch;

  // -- block-program bridge (scratch/scratch_bridge.cpp) --
  scratch::bridge::BridgeState bridge;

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

  bool connected() const { return conn.port.is_connected(); }
  /// After a settings change has set its status line: a failed save replaces it with the failure
  /// and keeps the reason for the settings dialog.
  void note_settings_saved(const orv_common::Result<void>& saved);
  /// The port list of the system (CIA402_DEV_ALL_PORTS = "1": every port and /dev's serial nodes).
  PortScan refresh_serial_ports() const;
  /// Stops SYNC when connected, closes the link and runs the closed-port handling.
  void disconnect_bus();
  /// A gateway or drive firmware write runs (closing now would leave the device in its bootloader).
  bool firmware_write_running() const;
  /// While a gateway or drive firmware write runs it owns the port and the bus: an action that would
  /// close, reopen or reconfigure them is refused, with a status and log line naming the write.
  /// True when refused.
  bool refuse_while_firmware_writes();
  /// Asks every running firmware write to stop at its own safe point; the devices stay in their bootloader.
  void abort_firmware_writes();
  /// The window's close path, unless a firmware write runs: then a signal aborts it and the window asks.
  void request_close(const Message::WindowCloseRequested& m);
  /// On the Tick: the close waited for has its turn once the firmware write has ended.
  void close_after_firmware_ended();
  /// How the firmware writes since the close question ended (gateway and drives), joined; none
  /// when none reported an end.
  std::optional<std::string> firmware_results_since_question() const;
  /// Everything that waited for the bus is forgotten; status and log say the port closed.
  void on_port_closed();
  /// After a successful open: per-link bookkeeping afresh, SYNC restarted, the gateway's CAN bit
  /// rate read, the calibration mask and the maintenance tunnel brought back where needed.
  void on_port_opened(const std::string& path);
  /// Every job that waits for the bus ends; the TPDO log, the calibration, the PDO write queue, a
  /// set-point stream, a block program, a drive's firmware write (when the port closed) and an
  /// unanswered sidebar or mode request each log that `cause` stopped them.
  /// Returns the status line: the cause, and the jobs it cut short (held when there are any).
  std::string end_bus_jobs(const std::string& cause, bool port_closed);
  /// "[ABORT] PDO config write queue … dropped after done/total writes …" for a queue taken away.
  void log_pdo_write_dropped(const PdoWriteQueue& q);
  /// On every Tick while connected: a gateway silent for longer than the watch's bound while an
  /// answer is due, SYNC runs or an idle gateway was asked for a sign of life ends every job, and
  /// the nodes' states become unknown; a port on which no valid frame ever came is said to have no
  /// gateway.
  void watch_gateway();
  /// Any valid event from the gateway: it is heard; a silent one carries on as after a reconnect.
  void note_gateway_heard();
  /// Whether `r` answers one of the watch's own reads (taken, not routed on).
  bool take_keepalive_answer(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// Sends `conn.gateway_can_bitrate` to the gateway (0x2100:00), or only reports the choice when not
  /// connected.
  void select_gateway_can_baud();
  /// Writes the SYNC period to the gateway when connected (0 stops SYNC) and logs the attempt.
  void set_sync_period(std::uint32_t period_us);
  /// Sends the wanted SYNC period when it differs from the applied one.
  void apply_sync_period();
  /// The gateway's answer to a write of its SYNC period (0x1006:00); false for any other answer.
  bool on_sync_period_answer(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// The link went: unanswered SYNC writes are forgotten, a choice among them undone.
  void forget_sync_writes();
  /// The period SYNC should run at: the configured one while the engine streams or the target is
  /// operational, else 0.
  std::uint32_t wanted_sync_period() const;
  /// Hands the block editor the known node ids (at the start of every dispatch).
  void sync_scratch_editor_nodes() {
    std::vector<std::uint8_t> ids;
    ids.reserve(dict.nodes.size());
    for (const auto& n : dict.nodes) ids.push_back(n.node_id);
    scratch.editor.set_known_nodes(ids);
  }
  /// The start dictionary: `res`/CiA402.eds ("res/CiA402.eds" without a resource folder), else the
  /// library's first entry, else the built-in sample; each step is reported on `err`.
  static std::pair<std::vector<data::NodeInfo>, NodeModel> start_model(const std::optional<std::filesystem::path>& res,
                                                                      const eds::EdsLibrary& library, std::ostream& err);
  /// The node list and model of a parsed EDS, built for its first device node (1 without one).
  static std::pair<std::vector<data::NodeInfo>, NodeModel> build_node_model(const eds::EdsFile& eds, std::string name);

  // ---- bus events ----

  /// Handles the queued bus events in arrival order. Fast mode (the 5 ms tick) leaves received-frame
  /// batches queued for the next Tick. Returns whether there were any.
  bool drain_bus_events(bool fast);
  /// One bus event: link loss, errors, node events, received frames, LSS frames, SDO responses.
  void handle_bus_event(const canopen_gateway_sdk::Event& event);
  /// The ordered routing of one SDO response to the jobs it may answer.
  void route_sdo_response(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// Node events: boot-up, heartbeat lost, emergency, NMT state; then the event's lines.
  void on_node_event(std::uint8_t kind, std::uint8_t node, std::uint16_t data);
  /// The node and TPDO a received frame's COB-ID belongs to, by the PDOs the nodes hold (the
  /// drive's own read or set-up first); the TPDO none when no node maps that COB-ID.
  std::pair<std::uint8_t, const data::PdoConfig*> tpdo_of_frame(std::uint32_t id) const;
  static std::size_t tpdo_bytes(const data::PdoConfig& pdo);
  /// A batch of received frames: TX-FIFO level, scope feed, drive feedback, TPDO log.
  void on_received_frames(const std::vector<canopen_gateway_sdk_codec::RawCanFrame>& frames, std::uint16_t level,
                          std::optional<graph_engine::TxFifoReport::Stamp> stamp = std::nullopt);
  /// The PDO list that decodes `node`'s TPDOs and carries its RPDOs, as the drive holds it (the
  /// device image's record, the description where the device said nothing): the target's list,
  /// else its parked list, else the model's defaults. Drafts are never in it.
  const std::vector<data::PdoConfig>& pdo_list_of(std::uint8_t node) const { return pdo_configs_for_node(node); }
  /// Puts the PDOs the device image holds for `node` (the target) into its list in place of the
  /// description's, adding those the description lacks.
  void keep_device_pdos(std::uint8_t node);
  /// Tells each node's drive channel the PDOs the drive holds (`pdo_list_of`) when they changed.
  void tell_channels_their_pdos();
  /// `node`'s PDO list: the working list when it is the target, else its parked list, else the
  /// model's defaults (never the working list without a target).
  const std::vector<data::PdoConfig>& pdo_configs_for_node(std::uint8_t node) const;
  /// The automatic PDO sync queue exists, belongs to `node`, and its head is (index, sub).
  bool pending_head_matches(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const;
  /// Offers a read value to the working PDO list; a change rebuilds the dictionary view.
  /// `written`: the value is one the device acknowledged, not one it sent.
  void apply_pdo_param_reply(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t value,
                             bool written = false);

  // ---- SDO service ----

  /// True (after the status and log lines) when `node` is NMT stopped; node 0 is never refused.
  bool sdo_blocked_by_nmt_stop(std::uint8_t node);
  /// An expedited read, sent through the door; false when refused.
  bool request_sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
  /// The sidebar's read of one object: an upload for string rows, else an expedited read that arms
  /// `sdo_book.od_read`. True when started or already running.
  bool read_od_entry(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
  /// The sidebar's write of `text` into row `row` of `dict.od_entries`.
  void write_od_value(std::size_t row, const std::string& text, bool halted = false, bool held = false, bool stood = false);
  /// Sends the sidebar's read or write in `sdo_book.od_read` again, at the end of its busy back-off.
  void resend_od_write();
  /// Sends the waiting sidebar writes whose turn has come; reports those that waited too long.
  void send_waiting_od_writes();
  /// A segmented upload through the link manager (time-out 800 ms); false when refused.
  bool start_sdo_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool background);
  /// Takes the finished uploads and applies the one `sdo_book.upload` waits for.
  void take_sdo_upload_results();
  /// Releases the automatic poll's read and a background upload, with a gateway cancel each.
  void cancel_background_reads();
  /// Re-sends the block program's read after a gateway-busy abort (not counted).
  void resend_scratch_sdo_read();
  /// Retries the queue head (index, sub) after a time-out; false once three retries are used up.
  bool retry_sdo_after_timeout(std::uint16_t index, std::uint8_t sub);
  /// Drops every SDO job and cancels the gateway's transfer; nothing without PDO queue or block work.
  void abort_sdo_queue();
  /// The SDO busy rule: one job at a time (is_busy() or a running block program).
  /// An SDO transfer is under way (a running program's read, set-up queue or halt included): a
  /// sidebar request waits its turn behind it. A program or a stream that runs on PDOs is none.
  bool sdo_busy() const {
    return sdo_book.auto_poll_read || sdo_book.upload || sdo_book.od_read || pdo_bus.write_queue || pdo_bus.auto_sync_queue || probe.node_probe || lss.bitrate ||
           lss.node_id || sdo_book.scratch_read || calib.active || calib.all_mode || calib_bus.poll.active || pdo_bus.read_watch.active ||
           !bridge.sdo_halts.empty() || !bridge.pending_streams.empty() || bridge.run_read;
  }

  // ---- dispatch groups (dispatch/update_*.cpp): true when the message belonged to the group ----

  bool update_bus(Message& message);
  bool update_sidebar(Message& message);
  bool update_ticks(Message& message);
  bool update_pages(Message& message);

  // ---- dispatch: periodic ticks ----

  /// The Tick's steps, in their fixed order. Returns whether bus events were handled.
  bool run_tick();
  /// The scopes' refresh: channels of the current scope, then every scope refreshed.
  void refresh_scopes();
  /// Names one step of a tick to `shell.tick_trace`.
  void trace_step(std::string_view name) const {
    if (shell.tick_trace) shell.tick_trace(name);
  }
  /// Step 19: the block program's SDO read given up after 800 ms.
  void check_scratch_read_timeout();
  /// Step 20: the smooth stop that outlived its deadline becomes an immediate stop.
  void check_scratch_stop_deadline();

  // ---- dispatch: sidebar and pages ----

  /// ReadOdEntry: the read button of a row (only readable rows, connected, with a target).
  void read_od_row(std::size_t row);
  /// SelectDrivePage: the Control page's sub-tab.
  void select_drive_page(DrivePage page);
  /// SelectPage: the top tab, with the maintenance tunnel opened or closed.
  void select_page(MainTab tab);
  /// One PDO-page message.
  void on_pdo_page_message(const PdoPageMessage& message);
  /// PdoCellFocusChanged with the focus lost: the edited cell is committed.
  void on_pdo_cell_blur(PdoCell cell);
  /// ScopeStartStop: the target's capture toggles.
  void toggle_scope_capture();
  /// GatewayFirmware StartUpdate: the link handed over to the gateway update.
  void start_gateway_update();
  /// An update held for the probe: started once the probe has ended, ended if aborted meanwhile or
  /// if it can no longer run.
  void start_held_gateway_update();
  /// Why the gateway update cannot run on the current port (a user message); none when it can.
  std::optional<std::string> gateway_update_refusal() const;
  /// Stops the bus, lets go of the port and starts the update job.
  void hand_over_to_gateway_update();
  /// One block-page message and what the page asks for afterwards.
  void on_scratch_message(const scratch::ScratchMessage& message);

  // ---- dispatch: connection, target node, NMT ----

  /// RefreshPorts: the port list and the "status.ports_found" line.
  void refresh_ports();
  /// Connect: SYNC stopped, tunnel closed, Connecting, then the open; an empty path does nothing.
  void connect_port(const std::string& path);
  /// The open of `path` and its outcome (on_port_opened, or on_port_closed with the error).
  void open_port(const std::string& path);
  /// OpenPort: opens the port of the current state again.
  void reopen_port();
  /// CanBitrateSelected: the LSS change while connected, else only the choice.
  void choose_can_bitrate(std::uint32_t rate);
  /// SendNmt to the target; every command but Start stops SYNC first, and halts the node's program
  /// and a drive the studio set going first: by SDO, the NMT command once they are answered.
  void send_nmt_command(NmtCommand command);
  /// The NMT frame itself, with its record and log lines.
  void transmit_nmt(std::uint8_t node, NmtCommand command);
  // The one door of every send to a node (drive/drive_door.cpp): nothing else calls the link's
  // SDO, frame or NMT sends, and each is logged in the node's channel.
  drive::channel::DriveChannel& drive_channel(std::uint8_t node);
  /// The value of `index` the set-point stream last sent to the node on this port.
  std::optional<std::uint32_t> last_streamed(std::uint8_t node, std::uint16_t index) const;
  // The device image of each node of the open port (sdo/device_image_glue.cpp).
  device::image::DeviceImage& device_image(std::uint8_t node);
  const device::image::DeviceImage* device_image_of(std::uint8_t node) const;
  /// An SDO answer into the node's image; `read`: the answer of a read the studio counted.
  void take_answer_into_image(const canopen_gateway_sdk_codec::SdoResponse& r, bool read, bool busy);
  /// A boot-up: what the node held is unknown again; its rows show the defaults, read again.
  void forget_device_values(std::uint8_t node);
  /// After a new description of the target: the values its device confirmed stay on its rows.
  void keep_device_values(std::uint8_t node);
  /// Each returns the token the node's door bound the request to (0: the gateway's own object).
  drive::channel::Token send_sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                                       std::uint32_t value);
  drive::channel::Token send_sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
  /// The gateway drops the node's SDO requests in flight (0: every node's).
  void cancel_sdo_requests(std::uint8_t node);
  /// `pdo`: the RPDO it was packed by; none: the node's RPDO of its COB-ID as the drive holds it.
  /// Logs the fields of an RPDO frame that went to `node` (by the door, or by the stream's engine)
  /// in the channel of `port` (the engine's reports may come after its port closed), else of the
  /// port open now.
  void log_rpdo_fields(std::uint8_t node, const canopen_gateway_sdk_codec::RawCanFrame& frame,
                       const data::PdoConfig* pdo, bool stream, const std::vector<data::PdoConfig>* pdos,
                       const std::string* port = nullptr);
  /// The node's PDOs with its RPDO parameters as the studio last wrote them.
  std::vector<data::PdoConfig> rpdos_as_written(std::uint8_t node) const;
  void send_rpdo_frame(std::uint8_t node, const canopen_gateway_sdk_codec::RawCanFrame& frame,
                       const data::PdoConfig* pdo = nullptr);
  /// `node` 0: every node.
  void send_nmt_frame(std::uint8_t node, std::uint8_t command);
  void send_lss_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame);
  /// One SYNC of the studio's own, after the gateway's stopped: what the synchronous RPDOs hold
  /// is taken now, not at the next SYNC of a later connection.
  void send_sync_frame();
  /// The sidebar's write of `index`:`sub` to the target got no answer: an RPDO parameter among
  /// them leaves its RPDO unsure (pdo_bus.unsure_params).
  void note_unanswered_write(std::uint16_t index, std::uint8_t sub);
  /// Starts the LSS bit-rate change (drives first, the gateway afterwards).
  void start_lss_bitrate_change();

  // ---- LSS control (lss/lss_control.cpp) ----

  /// LssChangeNodeId: the selective node-ID change of the target to the dialog's new ID.
  void start_lss_node_id_change();
  /// LssGlobalSwitch: the Global node-ID change (a bus with one LSS slave) to the dialog's ID.
  void start_lss_global_switch();
  /// LssFastscan: numbers the unconfigured slaves from the dialog's start ID.
  void start_lss_fastscan();
  /// Starts a checked LSS procedure once the drives' halts are out.
  void start_lss(const scratch::bridge::LssStart& start);
  /// Clears all four LSS slots and forgets the pending identity reads.
  void reset_lss_sessions();
  /// LssStop: the same, but a running bit-rate change goes on.
  void reset_lss_sessions_keep_bitrate();
  /// The Tick's deadline step of every running LSS procedure.
  void poll_lss_sessions();
  /// A dialog ID input: trimmed, an optional "+", decimal digits only, accepted in 1..127.
  static std::optional<std::uint8_t> parse_lss_node_id(std::string_view text);
  /// Carries out the actions of one procedure step, in order; keeps the dialog's log in step.
  void apply_lss_actions(const lss::LssStep& step);
  /// Gives up every identity read (0x1018) still in flight, whatever its node and sub-index.
  void forget_lss_identity_reads();
  /// A finished selective change: NMT reset communication, the node list and target moved.
  /// `not_stored`: why the store configuration failed (the new ID holds until power-off).
  void on_lss_node_id_changed(std::uint8_t old_id, std::uint8_t new_id, const std::optional<std::string>& not_stored);
  /// A fresh oscilloscope, not capturing, with the enabled TPDO mappings as its channels.
  void replace_scope_after_renumbering();

  // ---- dictionary poll and watchdogs ----

  /// One read of the first visible, readable, not yet read row of the target, when the bus is idle.
  void auto_poll_od_values();
  /// The rows the sidebar shows in (or 80 px around) its viewport, in display order.
  std::vector<std::size_t> visible_poll_rows() const;
  /// The Tick's SDO watchdogs, in order: sidebar job, poll read, PDO reads, probe, PDO writes, upload.
  void run_sdo_watchdogs();
  /// The first of them: the sidebar's job and the mode write, the poll read, the PDO read queues.
  void check_sdo_timeouts();
  /// The last of them: the segmented upload released after 1.3 s.
  void check_upload_timeout();
  /// The probe step's watchdog: a busy retry that is due, or a step without answer past 800 ms.
  void watch_node_probe();

  // ---- per-node dictionary model ----

  /// The model of `eds` with `$NODEID` evaluated for `node`.
  static NodeModel node_model_from(const eds::EdsFile& eds, std::string name, std::uint8_t node);
  /// The model in use for `node`: its own, else the default model built for that node.
  NodeModel model_for(std::uint8_t node) const;
  /// The mode the entries' 0x6060:00 default names; NONE when it names none.
  static data::OperationMode default_mode_from_eds(const std::vector<data::OdEntry>& entries);
  /// "#5", "💡 #5" or "None".
  static std::string target_label(NodeTarget t);
  /// The user's EDS file: for the target node, or (without one) as the default for every node.
  void load_eds_file(const std::filesystem::path& path);
  /// The new target's model becomes the model in use (first step of a target change).
  void reset_node_view(bool has_target, std::uint8_t node);
  /// Parks the old target's state and restores or resets the new target's (second step).
  void switch_node(bool had_old, std::uint8_t old, NodeTarget new_target, const std::string& old_name,
                   std::optional<std::uint32_t> old_modes);
  /// The target's values, PDOs and mode back to the model in use.
  void reset_node_to_defaults();
  /// Installs `model` for the target `node` and resets its state to it.
  void apply_eds_defaults(std::uint8_t node, const NodeModel& model);
  /// The calling order of a change of target (Message::SelectNode).
  void select_target(NodeTarget new_target);
  /// Drops a node's parked state, scope and capture flag.
  void drop_parked(std::uint8_t node);
  /// Editor texts, focus requests, PDO selection and cell edit cleared; the view rebuilt.
  void clear_editors();
  /// The node is listed as NMT stopped (no texts).
  bool node_stopped(std::uint8_t node) const;

  // ---- write acknowledgements ----

  // ---- PDO SDO queues (pdo/) ----

  /// The PDO kind of the drive page shown (RPDO, TPDO), none on the other drive pages.
  std::optional<data::PdoKind> pdo_page_kind() const;
  /// The page's Write: every PDO of the page's kind to the target, one download at a time.
  /// Refusals (not connected, no target, stopped node, nothing to write, a queue or another SDO
  /// job running, the manual read included) are reported in the status line.
  void submit_pdo_config();
  /// Starts the write queue with one "[QUEUE]" line per request; false (requests dropped, nothing
  /// logged) when the list is empty, a queue runs or the gateway is not connected.
  /// The whole PDOs the running write queue puts on its node: the device image takes them once every
  /// step is acknowledged.
  void hand_pdo_configs(std::vector<data::PdoConfig> configs);
  bool queue_pdo_writes(PdoWritePurpose purpose, std::vector<PdoWriteRequest> requests);
  /// Sends the write queue's front again (time-out retry, end of a busy back-off).
  void send_pdo_write_head();
  /// The write queue's part of an unmatched SDO response: true when it answered the front
  /// (same node, index and sub-index) and was consumed.
  bool on_pdo_write_response(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// The Tick's step of the write queue: busy back-off over, or more than 800 ms without answer.
  void check_pdo_write_queue();

  /// The page's Read: every parameter of the page's PDOs from the target, into `dict.pdo_configs`.
  void read_pdo_config();
  /// Sends the manual read's front, or finishes the read when none is left.
  void pdo_read_step();
  /// The PDOs 1 of `node` (the target) read again from the device, after a set-up it refused in part.
  void read_back_pdo1(std::uint8_t node);
  /// Reads again the PDOs `which` picks of `node`, after writes it refused in part.
  void read_back_pdos(std::uint8_t node, const std::function<bool(const data::PdoConfig&)>& which);
  /// Every SDO response while the manual read runs: the answer to its front when it comes from
  /// the node read and names the front's object.
  void on_pdo_read_response(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// Stores one value of the manual read into `dict.pdo_configs`, logs it and sets the status line.
  void apply_pdo_read_reply(const PdoReadRequest& head, std::uint32_t value);
  /// The Tick's watchdog of the manual read (more than 800 ms without answer).
  void check_pdo_read_timeout();

  /// Reads every PDO parameter of `node` (or defers that while the application is busy), then
  /// decides once per connection whether its PDOs carry what the drive pages need.
  void start_auto_pdo_sync(std::uint8_t node);
  /// Sends the sync's front read.
  void send_auto_pdo_sync_head();
  /// The answer to the sync's front (ignored when `head` is not the front); queues the entry
  /// reads of a mapping count, and decides when the queue has run empty.
  void on_auto_pdo_sync_reply(const PdoReadRequest& head, bool success);
  /// A gateway-busy abort of the sync's front `head`: true when it is asked again after 60 ms
  /// (at most 8 times); false when the abort counts as the read's failure.
  bool auto_pdo_sync_busy_retry(const PdoReadRequest& head);
  /// The Tick's watchdog of the sync (more than 800 ms without answer).
  void check_pdo_sync_timeout();
  /// The Tick's start of a deferred sync once the application is idle.
  void start_deferred_pdo_sync();
  void start_mapping_rereads();
  /// What the device's mapping of `pdo` is once a write of it has gone out.
  void note_mapping_written(const data::PdoConfig& pdo);
  /// The first PDO of the page's kind whose mapping was not read whole; none when all were.
  const data::PdoConfig* unread_mapping(data::PdoKind kind) const;
  /// The decision after the sync: adopt the device PDOs, or set up PDO 1 of the lacking kind.
  void on_auto_pdo_synced(std::uint8_t node);

  /// The text a PDO cell's edit starts from; empty for a row outside `dict.pdo_configs`.
  std::string format_pdo_cell(std::size_t row, PdoField field) const;
  /// Validates `text` for the field and stores it into the PDO (the device gets it on Write);
  /// invalid text is reported and changes nothing.
  void edit_pdo_field(std::size_t row, PdoField field, const std::string& text);

  // ---- entry points of the pages and engines; each owner's file fills its own ----

  // scratch/scratch_bridge.cpp
  /// EngineTick: the graph engine's queued events.
  /// Returns whether there were any.
  bool drain_engine_events();
  /// Posts the engine's Stop (smooth or at once).
  void stop_engine(bool smooth);
  /// One interpreter step when a block program runs.
  void step_scratch();
  /// Re-configures the pending set-point RPDOs.
  void retry_scratch_setpoints();
  /// Ends the run from the application's side: streams forgotten, the program stopped (logged
  /// with `reason` and shown when one ran), the engine stopped at once.
  void abort_scratch_run(std::string_view reason);
  /// The program ran to its end: the monitor says so, naming every drive still turning.
  void report_program_end(const scratch::interp::ScratchFeedback& fb);
  /// Hands the block page's preflight the known node ids and the dictionary.
  void sync_scratch_preflight_nodes();
  /// Carries out the block page's actions in order.
  void execute_scratch_actions(std::vector<scratch::interp::ScratchAction> actions);
  /// Drops every pending set-point; those not yet being configured get a not-sent outcome.
  void refresh_scratch_setpoints();
  /// The page's save or load outcome on the status line.
  void report_scratch_file_result();
  /// Tick step 2: the block canvas's frame-probe and scene counters into the statistics.
  void take_canvas_frame_stats();
  /// Ends the run because `node`'s stream cannot start: its axis removed, every node halted.
  void abort_scratch_stream(std::uint8_t node, std::string reason);
  /// Sends the node's pending set-point over its set-point RPDO, configuring one first if needed.
  void configure_scratch_setpoint(std::uint8_t node);
  /// One set-point frame on RPDO `index` of the node's list; a not-sent outcome when it cannot go.
  void send_scratch_setpoint(std::uint8_t node, std::size_t index, std::uint16_t object, std::uint8_t sub,
                             double value);
  /// StartStream: the streaming RPDO chosen and configured, then the motion job (or an abort).
  void start_scratch_stream(std::uint8_t node, const scratch::interp::ScratchAction::StartStream& action);
  /// Queues the writes of a stream's RPDO plan and puts its configuration in the node's list;
  /// false when the queue refuses them.
  bool queue_stream_rpdo(std::uint8_t node, const scratch::bridge::RpdoPlan& plan);
  /// Queues the next stream RPDO set-up that waited for the PDO write queue.
  void retry_stream_rpdos();
  /// Program modes waiting for their drive to stand: sent once it does, or at their bound.
  void send_modes_after_stand();
  void on_engine_frames_sent(graph_engine::EngineEvent::FramesSent& f);
  /// Logs the engine's sends now, its other events kept for the next drain.
  void log_engine_sends();
  /// A heartbeat's state against the state change last sent to the node: a change two beats never
  /// show was lost, and the heartbeats say the node's state again.
  void watch_nmt_taken(std::uint8_t node, data::NodeState reported);
  /// Writes a cyclic mode's set-point hold by SDO where no RPDO of the node carries it, the mode
  /// waiting for its answer; false where nothing needs writing first.
  bool hold_before_mode(std::uint8_t node, std::int8_t mode, bool panel);
  /// The answer to such a write (its token); a busy refusal writes it again.
  void on_mode_hold_reply(std::uint64_t token, bool busy);
  /// The panel shows a program's mode once its frame went out.
  void show_program_mode(std::uint8_t node, std::int8_t mode);
  /// Installs and starts the job's axis on the graph engine.
  void start_scratch_motion_job(scratch::bridge::ScratchStreamJob job);
  /// At Run: the streams, set-points and read of an earlier run forgotten (no outcomes recorded).
  void reset_scratch_run_state();
  /// The node's PDO list for change: the target's working list, else its parked one (created from
  /// the current defaults when the node has none).
  std::vector<data::PdoConfig>& pdo_configs_for_node_mut(std::uint8_t node);

  // scratch/scratch_run_read.cpp
  /// At Run: the drives the program binds whose PDO configuration the studio does not hold as read
  /// from the device (not picked, or holding no control RPDO in it) are read first; true when that
  /// read began and the Run waits for it.
  bool begin_run_pdo_read();
  /// The run's PDO read on the Tick: the next node's reads, a busy back-off, a reply's time-out.
  void step_run_pdo_read();
  /// An SDO answer the run's PDO read waits for; true when it was.
  bool on_run_pdo_read_reply(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// Ends the run's PDO read, the Run refused: "Run refused: drive N: why" on the status line, the
  /// monitor and in the log.
  void refuse_run_for(std::uint8_t node, const std::string& why);
  /// A program's halt (or stream stop): the controlword with bit 8 recorded and sent by RPDO when
  /// the node is Operational, else written by SDO (NMT Stopped: Pre-Operational first); the log
  /// names the path, and the log and the page say so when neither can be sent.
  /// `run_halt`: the way it went joins the run's end report (a halt of the panel's motion does not).
  void halt_scratch_node(std::uint8_t node, std::uint16_t controlword, std::string_view label, bool run_halt = true);
  /// The halt written by SDO at once (`why`: why no RPDO carries it), answered through bridge.sdo_halts.
  void halt_by_sdo(std::uint8_t node, std::uint16_t controlword, const std::string& why, bool run_halt = true);
  /// Writes the halt word of `h` (its state read, where it was) and logs the way it went.
  void write_sdo_halt(std::uint8_t node, scratch::bridge::SdoHalt& h);
  /// Writes the cyclic set-point `h.hold` after its acknowledged halt word.
  void write_sdo_hold(std::uint8_t node, scratch::bridge::SdoHalt& h);
  bool hold_behind_frames(std::uint8_t node, scratch::bridge::SdoHalt& h);
  /// The SDO halt of `node` ends: taken (the word, and its hold where one was due), or failed.
  void end_sdo_halt(std::uint8_t node, bool taken, std::uint8_t status, std::uint32_t value);
  /// Sends `controlword` on the node's control RPDO where it is synchronous (or `frames_may_wait`
  /// in the gateway), so that an older frame cannot undo a halt written by SDO.
  void replace_latched_control(std::uint8_t node, std::uint16_t controlword, bool frames_may_wait,
                               std::string_view label = "halt, after any frame still on its way");
  /// A halt path (`reason`) met a drive the studio set going outside a program (the panel, the
  /// sidebar, an earlier run) that may still turn (MotionOwner::needs_halt): it is halted the
  /// owner's way, and the log says which. Nothing when its halt is already on its way or pending.
  void halt_driven_drive(std::uint8_t node, std::string_view reason);
  /// The same for every node the motion owner knows.
  void halt_driven_drives(std::string_view reason);
  /// The NMT command the user asked for, once the node's halts by SDO are answered (or given up).
  void send_nmt_after_halt(std::uint8_t node);
  /// Tick: a halt sent by RPDO that the drive has not shown taken goes again by SDO.
  void confirm_rpdo_halts();
  /// The node is not known to be outside Operational (heartbeat or the NMT command last sent) and
  /// has a control RPDO.
  bool rpdo_reaches(std::uint8_t node) const;
  /// Why a control RPDO would not reach `node` (its NMT state as known, an NMT command sent, no
  /// control RPDO); none when one would.
  std::optional<std::string> rpdo_unreachable_reason(std::uint8_t node) const;
  /// A controlword, mode or motion target went to `node` on `port` this session.
  bool set_going_on(const std::string& port, std::uint8_t node) const;
  /// Why no frame reaches the node now (the gateway, its NMT state), whatever its RPDOs.
  std::optional<std::string> frames_unreachable_reason(std::uint8_t node, bool nmt_waiting_counts = true) const;
  /// The answer to a halt written by SDO; false when `r` is not one.
  bool on_scratch_halt_reply(const canopen_gateway_sdk_codec::SdoResponse& r, bool was_read);
  /// The answer to a held resume's hold set-point: the resume goes out, or the halt stays.
  bool on_held_resume_reply(const canopen_gateway_sdk_codec::SdoResponse& r, bool was_read);
  /// Tick: halts refused by a busy gateway go out again; unanswered ones are reported.
  void retry_scratch_sdo_halts();
  /// A reset whose boot-up never came: a drive left enabled by it is owed a halt.
  void watch_resets();
  /// A halt by SDO to `node` still awaited on a port closed since (while another is open) is given
  /// up, owed to that port's drive; true when there was one. An NMT command that waited for it goes
  /// then, unless `release_nmt` is false (a new halt takes over the wait).
  bool give_up_halt_of_another_port(std::uint8_t node, bool release_nmt = true);
  /// "could not be halted": the log line, the status line and the page's report line; the halt
  /// stays pending.
  void report_halt_failure(std::uint8_t node, std::uint16_t controlword, std::string log_text,
                           std::optional<std::string> owed_port = std::nullopt);
  /// Records which way a halt went; once the run has ended, the status line and the monitor say it.
  void note_halt_route(std::uint8_t node, std::string text);
  /// The end of a run (`base`) on the status line and the monitor, with the way of each halt.
  void report_run_end(std::string base);
  /// A halt's outcome on the status line, and on the monitor under the run's end it follows.
  void report_halt_news(std::string text);
  /// Writes the pending halts of the open port again by SDO (each at most every 3 s while unanswered).
  void resend_pending_halts();
  /// The user commanded `node` again: its pending halt is dropped, and the log says so.
  void dismiss_pending_halt(std::uint8_t node);
  /// Drops the sidebar writes of motion objects still waiting for the link: the user commanded
  /// the node since.
  void drop_waiting_motion_writes(std::uint8_t node);
  /// Says a sidebar write was dropped unsent, on its row and on the status line.
  void say_od_write_not_sent(std::uint8_t node, std::uint16_t index, std::uint8_t sub, const std::string& text,
                             bool hold_refused = false);
  /// The enabling write waiting behind a set-point hold the drive refused goes no further.
  void drop_enable_behind_hold();
  /// At the end of an update: the notice of sidebar writes dropped in it goes on the status line,
  /// held, with what the update itself put there since `before` after it.
  void show_not_sent_notice(const std::string& before);
  /// The first half of a close's halts: the run aborted, every driven drive halted; false when
  /// nothing is left to wait for.
  bool send_close_halts(std::string_view reason);
  /// The close's halts by RPDO the owner still watches: not seen taken yet.
  std::vector<std::uint8_t> watched_close_halts() const;
  /// Halts by RPDO not seen taken (any, after a silence) go again by SDO; `taken` gets the others.
  void resend_unconfirmed_close_halts(std::set<std::uint8_t>& taken, bool silence);
  /// A halt of this port's `node` not confirmed yet: in flight by SDO, or owed.
  bool halt_unconfirmed(std::uint8_t node) const;
  /// The close's log lines, one per drive halted; the drives whose halt is not confirmed.
  std::vector<std::uint8_t> log_close_halts(const std::set<std::uint8_t>& taken);
  /// Before the port closes (Close Device, another port, the window, an update) or the bus is
  /// reset or reconfigured (LSS, the CAN bit rate, a gateway update): the runs, streams and a
  /// calibration end and their halts go out. True when `asked` (its `then` and what that needs)
  /// waits for them: it goes on from the ticks, on App::now(), once they are confirmed or given up;
  /// false when it may go on now. Never waits on the window's thread.
  bool halts_before(const scratch::bridge::CloseWait& asked);
  /// A close waiting for its halts, stepped on every tick.
  void advance_close_wait();
  void close_after_halts();
  /// Close Device: halts first, then the port.
  void close_device();
  void say_close_halts_unconfirmed(int signal, const std::string& nodes);
  /// Records the outcome of a node's set-point for the next program step.
  void record_setpoint_outcome(std::uint8_t node, std::uint16_t object, bool sent, std::string why = {});
  // maint/maint_app.cpp
  /// Opens the gateway's IAP tunnel for the maintenance page (SYNC stopped) when connected.
  void open_maint_tunnel();
  /// Closes the maintenance tunnel and restores SYNC.
  void close_maint_tunnel();
  /// Before a gateway update: every bus activity stopped, the nodes Stopped.
  void prepare_gateway_update();

  // ---- hooks filled by the modules that own them ----

  /// Rows (of dict.od_entries) of the selected mode's parameter list, in display order.
  std::vector<std::size_t> mode_param_rows() const;

  /// A node was heard (boot-up, emergency): node list and probe.
  void on_node_seen(std::uint8_t node);
  /// The target went stopped or pre-operational.
  void on_node_unreachable(std::uint8_t node);
  /// Starts (or restarts) the node probe of `node`.
  void start_node_probe(std::uint8_t node);
  /// Starts the probe of `node` unless it was probed on this link or a failed probe's delay runs.
  void probe_if_needed(std::uint8_t node);
  /// Nodes in the list that were seen on this link.
  std::size_t online_count() const;
  /// Every listed node becomes not seen (start-up, port closed, a new node list).
  void forget_online();
  /// Sends the next probe step.
  void step_node_probe();
  /// One reply to a probe or LSS identity read; counts only for object 0x1018.
  void on_identity_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool success, std::uint32_t value);
  /// Arms the calibration support-mask read (attempts 0, no last attempt).
  void arm_calib_support_read();
  /// Tries the armed calibration support-mask read.
  void poll_calib_support_mask();
  /// Rebuilds the derived dictionary view after the working lists changed.
  void rebuild_od_view();
  /// A write acknowledgement (an unmatched SDO response): PDO write queue first, then the
  /// calibration start chain; true when the PDO write queue took it.
  bool on_write_ack(const canopen_gateway_sdk_codec::SdoResponse& r, drive::channel::Token token);
  /// A block program's RPDO set-up queue completed (`ok`: without failures): the runner starts
  /// or drops the waiting motion jobs or set-points of `nodes`.
  void on_scratch_pdo_setup_done(PdoWritePurpose purpose, const std::vector<std::uint8_t>& nodes, bool ok,
                                 const std::string& refusal);
  /// The mode of operation display of `node` (from 0x6061:00 or a TPDO; the byte is signed):
  /// confirms or rejects a pending mode write, or lets the picker follow the drive.
  void on_mode_display_reply(std::uint8_t node, std::uint8_t mode);
  /// A mode write the drive refused or did not take: the picker and the mode the frames carry go
  /// back to the drive's mode, the one it `reported`, else its live mode display, else 0x6060 as
  /// it was before the write.
  void put_back_mode(std::uint8_t node, std::optional<data::OperationMode> reported);
  /// The running calibration sub-mode finished: Done, its result reads queued; the All sequence
  /// stays active.
  void calib_submode_done();
  /// The running calibration sub-mode failed: Error; the All sequence stops.
  void calib_submode_failed();
  /// Ends the run in Error with `status` held on the status line; `log` (else "[FAIL] " and the status) goes to the log.
  void calib_end_run(std::string status, const std::string& log = {});
  /// Ends the run on a step the drive refused (or left unanswered), said until the next action.
  void calib_stop_refused(std::uint16_t index, std::uint8_t sub, const std::string& reason);
  /// The calibrating drive reset (a boot-up): it is switched off and out of its calibration mode,
  /// so the run ends there; a step still to come would start it in whatever mode it came up in.
  void calib_stop_reset(std::uint8_t node);
  /// The run stops before its start edge: the drive reports `mode`, not the calibration mode.
  void calib_stop_refused_mode(std::uint8_t node, std::int8_t mode);
  /// The drive reported Fault (`statusword`) during the run: it ends, and the drive is left with a
  /// word that holds the state it reports.
  void calib_stop_faulted(std::uint8_t node, std::uint16_t statusword);
  /// The chain waits on the mode display before its start edge.
  bool calib_checks_mode() const;
  /// Reads 0x6061 as the calibration's one read in flight.
  void calib_read_mode_display(std::uint8_t node);
  /// Sends the calibration's one read in flight (the poll), under the token its answer comes by.
  void calib_poll_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
  /// An enable step was acknowledged: 0x6041 is read until the drive reports the state the step
  /// asked for (then the next step goes out), or the step's time is up and the run ends.
  void calib_await_state(std::uint8_t node);
  /// Reads 0x6041 as the calibration's one read in flight (later, when another is out).
  void calib_read_statusword(std::uint8_t node);
  /// The chain waits on the statusword of an enable step.
  bool calib_awaits_state() const;
  /// The enable step's state was reported: the next step goes out.
  void calib_enable_step_reached(std::uint8_t node);
  void calib_on_state_reply(const canopen_gateway_sdk_codec::SdoResponse& r);
  /// The drive did not report the enable step's state in time: the run ends naming the step, and
  /// the start bit never goes out.
  void calib_stop_state_not_reached(std::uint8_t node);
  /// A calibration does not start on a drive in Fault (its `statusword`) or one a program drives:
  /// nothing is sent, and the status line says why until the next action. True when refused.
  bool calib_refused_at_start(std::uint8_t node, std::optional<std::uint16_t> statusword);
  /// One received single CAN frame, offered to the LSS procedures.
  void dispatch_lss_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame);
  /// A 0x1018 reply offered to the LSS bit-rate change; `busy`: a gateway-busy abort.
  void dispatch_lss_bitrate_sdo(bool busy, const canopen_gateway_sdk_codec::SdoResponse& r);
  /// The same for the selective node-ID change.
  void dispatch_lss_node_id_sdo(bool busy, const canopen_gateway_sdk_codec::SdoResponse& r);

  // ---- drive commands ----

  /// One control RPDO frame to `node` with the controlword and the mode (any signed byte); true when
  /// handed to the link. Not connected, or no control RPDO: reported, false.
  /// A word with the halt bit (a halt, an enabling) in a cyclic mode also holds the set-point: the
  /// frame carries it, and every other enabled RPDO of the node that maps it gets it too.
  bool send_rpdo(std::uint8_t node, std::uint16_t controlword, std::int8_t mode, std::string_view tag);
  /// True, after send_rpdo's status and log lines, when no control frame can go to `node` (not
  /// connected, no control RPDO): a user command refused so leaves any halt owed to the node.
  bool report_no_control_frame(std::uint8_t node);
  /// The set-point a halted drive in cyclic `mode` holds (object, raw value): 0x60FF = 0 in CSV,
  /// 0x607A = the actual position in CSP (none while it is not known); none in other modes.
  std::optional<std::pair<std::uint16_t, std::uint32_t>> cyclic_hold(std::uint8_t node, std::int8_t mode) const;
  /// A stream drives the node and the drive, enabled (or not known otherwise), follows its set-points.
  bool follows_stream(std::uint8_t node) const;
  /// Sends `hold` on every enabled RPDO of the node that maps it but `skip` (the control RPDO, which
  /// carried it already); true when one did.
  bool send_cyclic_hold(std::uint8_t node, std::pair<std::uint16_t, std::uint32_t> hold,
                        std::optional<std::uint32_t> skip_cob_id);
  /// The holds sent while the engine streamed go again: those of the axes it reported stopped (it
  /// drops their queued set-points first), or all of them once the engine stopped.
  void resend_holds_after_stream(bool engine_stopped);
  /// Records a value sent to an object of `node` by any path (the target's controlword also in
  /// `last_controlword`).
  void note_command(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t raw);
  /// The object's value as a frame in `mode` (default: the node's) carries it: what was last
  /// commanded since the last read, else the drive's own (MotionOwner::frame_value), else the EDS
  /// default of the node's dictionary row, which a motion target never takes.
  std::optional<std::uint32_t> object_value(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                            std::optional<std::int8_t> mode = std::nullopt) const;
  /// A reset drive (Reset Node, or a boot-up the studio did not cause by Reset Communication)
  /// starts switch-on disabled from its own values: what was commanded to it and its last reported
  /// state are gone, so that a halt asks for no enable bits.
  void forget_reset_drive(std::uint8_t node);
  /// The controlword a new one starts from: the last commanded, else the drive's 0x6040 as read,
  /// else one that holds the state its statusword reports, else 0.
  std::uint16_t controlword_base(std::uint8_t node) const;
  bool controlword_known(std::uint8_t node) const;
  /// The controlword read from the drive, while no controlword went to it since that read.
  std::optional<std::uint16_t> controlword_read(std::uint8_t node) const;
  /// The read of 0x6061 that confirms a mode write; false when the SDO client cannot take it now.
  bool send_mode_confirm_read(std::uint8_t node);
  /// The mode a control RPDO carries when it commands none: the last commanded, else the drive's.
  std::int8_t mode_base(std::uint8_t node) const;
  /// True, after the status and log lines, when `node` is known and not NMT operational.
  bool report_rpdo_blocked(std::uint8_t node);
  /// The node's last TPDO feedback, none before the first.
  std::optional<drive::LiveFeedback> live_feedback_of(std::uint8_t node) const;
  /// The node's TPDO statusword says how the drive is now: no NMT change but Start was sent to it
  /// and it is not known out of Operational (no PDO flows there, so the last one is old).
  bool feedback_current(std::uint8_t node) const;
  /// A program or its stream drives `node`.
  bool program_drives(std::uint8_t node) const;
  /// The node's drive state from its live statusword; NoFeedback without one.
  drive::Cia402State drive_state_of(std::uint8_t node) const;
  /// SendControlword: the command's controlword in one control RPDO to the target.
  void send_controlword(drive::Cia402Command command);
  /// SelectMode: the picker's mode, nothing sent.
  void select_mode(data::OperationMode mode);
  /// WriteMode: the picked mode by RPDO (operational, enabled drive) or by SDO, then confirmed.
  void write_mode();
  /// ModeCommand: the start, immediate, relative or halt bit in one control RPDO.
  void mode_command(const ModeButton& button);
  /// Closes a mode confirmation whose 500 ms have passed (every Tick).
  void check_mode_confirm_timeout();
  /// An SDO write of the mode to `node` that the drive has not answered yet (bounded).
  bool mode_write_unanswered(std::uint8_t node) const;

  // ---- calibration ----

  /// One command or sub-mode selection of the calibration page (`CalibCommand`).
  void run_calib_command(std::int16_t command);
  /// The calibration's part of every Tick: read give-up, progress poll, 600 s limit, result reads,
  /// the All sequence, the support-mask poll, the factory-restore follow-up.
  void calib_tick();
  /// An SDO write reply that the PDO write queue did not take: advances the write chain.
  void calib_on_write_reply(const canopen_gateway_sdk_codec::SdoResponse& r, drive::channel::Token token);
  /// An SDO read reply: progress, support mask and result slots.
  void calib_on_read_reply(const canopen_gateway_sdk_codec::SdoResponse& r, drive::channel::Token token);
  /// Once a calibration has ended (done, saved, cancelled, failed): the mode of operation it found
  /// written back by SDO and confirmed by the mode display; the status line says when it cannot be.
  void restore_mode_after_calib();
  /// The restore's write was refused or not confirmed: the drive stays in its calibration mode.
  void report_calib_mode_kept();
  /// The controlword that leaves the drive as found was refused as busy or went unanswered: sent
  /// again after a backoff, or, once that has gone on too long, said not taken.
  void calib_leave_again();
  /// Replaces the result reads by all 19 result objects.
  void queue_calib_result_reads();
  /// Sends the writes to the target and logs `lines` then their send lines; nothing of either when
  /// the target is NMT stopped or the port is closed.
  void calib_send(std::uint8_t node, std::vector<std::string> lines, std::span<const calib::CalibWrite> writes);

  // ---- busy state (one SDO job at a time on the gateway) ----

  /// A bus job is under way: an automatic poll read, an upload, a sidebar read or write, a PDO
  /// write queue, the automatic PDO sync, the node probe, an LSS bit-rate or selective node-ID
  /// change, a streaming block program or its SDO read, a calibration run or all-submodes
  /// sequence, or the calibration poll. The LSS Global switch and Fastscan do not count.
  bool is_bus_busy() const;
  /// is_bus_busy() but for the run's PDO read: another SDO job it waits for.
  bool bus_busy_but_run_read() const;
  /// is_bus_busy(), or the manual PDO read of the Read button.
  bool is_busy() const;
  /// The target's scope or any parked node's scope captures.
  bool any_scope_capturing() const;
  // ---- TPDO log (tpdo_log/tpdo_log_app.cpp) ----
  /// The logger holds an open file.
  bool tpdo_log_recording() const;
  /// Flushes and closes the log file, if one is open; false when the last rows could not be
  /// written (reported as by report_tpdo_log_failure).
  bool stop_tpdo_log();
  /// A write failure that ended the log goes once to the status line and the application log,
  /// with the file, the rows it holds and the system error. True when there was one.
  bool report_tpdo_log_failure();
  /// StartTpdoLog: opens the log at `path` with the target's PDO list for its columns, and says
  /// so on the status line and in the application log.
  void start_tpdo_log(const std::string& path);

  // ---- performance statistics ----

  /// Records a 50 ms tick.
  void note_tick(Clock::time_point now);
  /// Records a block-canvas frame time in ms, when there is one.
  void note_frame_sample(std::optional<float> ms);
  /// The "[PERF] " line, at most once a second and only with perf_log on.
  std::optional<std::string> take_perf_report(Clock::time_point now);

  /// Hands one finished line to the application log (and to the tap, when a test set one).
  void log_line(std::string text) const {
    if (shell.log_tap) shell.log_tap(text);
    app_log::log(shell.log, std::move(text));
  }
  /// Standard error, or the stream a test gave.
  std::ostream& err() const;
};
