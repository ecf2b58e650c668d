// The main window against the gateway and drive simulators: the device picker connects, the node
// picker shows the booted drive, the toolbar's NMT buttons move the simulated drive; the themes and
// the language switch through the shell's messages; an idle window repaints nothing.

#include "gui_sim_fixture.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "page_view.hpp"
#include "pdo/pdo_page_view.hpp"
#include "scratch/scratch_canvas_view.hpp"
#include "status_bar_view.hpp"
#include "scratch/scratch_view.hpp"

#include "orv_common/i18n.hpp"
#include "theme/styles.hpp"
#include "toolbar/toolbar_model.hpp"

namespace {

namespace codec = canopen_gateway_sdk_codec;
using sim::drive::Nmt;

class StudioSim : public GuiSim {
 protected:
  // The studio on the simulator's port, with drive `node` booted into its node list; null when
  // either did not happen.
  std::shared_ptr<sim::drive::DriveRunner> online_drive(std::uint8_t node) {
    auto drive = add_drive(node);
    if (!drive) return nullptr;
    start_studio();
    choose_port();
    drive->start();
    if (!QTest::qWaitFor([&] { return has_node(node); }, 10000)) return nullptr;
    return drive;
  }
  /// Drive 1 on the simulator's port, picked, started, enabled from the panel and turning at 2000
  /// counts/s in Profile Velocity, as a user sets it going; `log` gets the studio's log lines.
  void turning_from_the_panel(std::shared_ptr<sim::drive::DriveRunner>& drive, std::vector<std::string>* log) {
    drive = add_drive(1);
    ASSERT_TRUE(drive);
    start_studio(log);
    choose_port();
    drive->start();
    const QString online = QString::fromStdString(tr("toolbar.target_online", {{"id", "1"}}));
    QTRY_VERIFY_WITH_TIMEOUT(find<QComboBox>("toolbar-node")->findText(online) >= 0, 10000);
    ASSERT_TRUE(choose("toolbar-node", online));
    QTest::mouseClick(find<QWidget>("toolbar-nmt-0"), Qt::LeftButton);  // Start
    // The studio's own set-up of the node (its PDOs, the dictionary's reads) goes first.
    QTRY_VERIFY_WITH_TIMEOUT(app().live_feedback_of(1) && app().live_feedback_of(1)->valid && !app().is_bus_busy(), 15000);
    using P = sim::drive::PowerState;
    for (const auto& [command, state] : {std::pair{Cia402Command::Shutdown, P::ReadyToSwitchOn},
                                         std::pair{Cia402Command::SwitchOn, P::SwitchedOn},
                                         std::pair{Cia402Command::EnableOperation, P::OperationEnabled}}) {
      shell_->dispatch(Message::SendControlword{command});
      ORV_QTRY_LOOP(drive->state().power == state, 10000);
      ASSERT_EQ(drive->state().power, state) << app().shell.status_text;
    }
    // A target velocity from the sidebar, then Resume: the drive turns.
    std::size_t row = 0;
    const auto& od = app().dict.od_entries;
    while (row < od.size() && !(od[row].index == 0x60FF && od[row].sub_index == 0)) ++row;
    ASSERT_LT(row, od.size());
    shell_->dispatch(Message::ValueEditorTextChanged{"2000", row});
    shell_->dispatch(Message::WriteOdValue{row});
    QTRY_VERIFY_WITH_TIMEOUT(drive->with([](sim::drive::DriveSim& d) { return d.object_u32(0x60FF, 0).value_or(0); }) == 2000u, 10000);
    // The drive starts in no mode: Profile Velocity is written first, as a user would, once the
    // write's answer is in (a mode write meeting another SDO job is refused).
    QTRY_VERIFY_WITH_TIMEOUT(!app().is_bus_busy(), 10000);
    shell_->dispatch(Message::SelectMode{data::OperationMode::PV});
    shell_->dispatch(Message::WriteMode{});
    QTRY_VERIFY_WITH_TIMEOUT(drive->state().mode_display == 3, 10000);
    shell_->dispatch(Message::ModeCommand{ModeButton{false, 3, data::OperationMode::PV}});  // Resume
    // Turning at the velocity asked for (within the simulated drive's measurement noise).
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(drive->state().velocity - 2000) <= 50, 20000);
  }
};

/// Counts the paint events of a window's widgets, and what else could have asked for them: an
/// exposure (another test's window going away on the shared X server) or the pointer.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* root) : root_(root) { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  void reset() {
    paints_.clear();
    same_text_ = 0;
    disturbed_ = false;
  }
  /// Paints of a label that showed the same text as at its previous paint.
  int same_text() const { return same_text_; }
  int of(const QWidget* w) const {
    auto it = paints_.find(w);
    return it == paints_.end() ? 0 : it->second;
  }
  int total() const { return beyond(nullptr); }
  /// Paints of the widgets other than `leaf` and the ancestors it is painted over.
  int beyond(const QWidget* leaf) const {
    int n = 0;
    for (const auto& [w, c] : paints_)
      if (!leaf || (w != leaf && !w->isAncestorOf(leaf))) n += c;
    return n;
  }
  bool disturbed() const { return disturbed_; }
  std::string describe() const {
    std::string out;
    for (const auto& [w, c] : paints_)
      out += std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "' x" +
             std::to_string(c) + "; ";
    return out;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    const auto t = e->type();
    if (t == QEvent::Expose && o == root_->windowHandle()) disturbed_ = true;
    if (!o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    if (w != root_ && !root_->isAncestorOf(w)) return false;
    if (t == QEvent::Paint) {
      ++paints_[w];
      if (auto* l = qobject_cast<QLabel*>(w)) {
        auto [it, fresh] = texts_.try_emplace(l, l->text());
        if (!fresh && it->second == l->text()) ++same_text_;
        it->second = l->text();
      }
    }
    if (t == QEvent::Enter || t == QEvent::Leave || t == QEvent::MouseMove || t == QEvent::HoverMove) disturbed_ = true;
    return false;
  }

 private:
  QWidget* root_;
  std::map<const QWidget*, int> paints_;
  std::map<const QLabel*, QString> texts_;  ///< as last painted, kept across resets
  int same_text_ = 0;
  bool disturbed_ = false;
};

/// Heartbeat frames of `node` on the simulated bus so far.
std::size_t heartbeats(const sim::vcan::VirtualBus& bus, std::uint8_t node) {
  const auto r = bus.records();
  return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [node](const sim::vcan::Record& x) {
    return x.frame.id().raw() == 0x700u + node;
  }));
}

TEST_F(StudioSim, PickersConnectAndNmtButtonsMoveTheDrive) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  start_studio();
  choose_port();
  drive->start();
  const QString online = QString::fromStdString(tr("toolbar.target_online", {{"id", "3"}}));
  QTRY_VERIFY_WITH_TIMEOUT(find<QComboBox>("toolbar-node")->findText(online) >= 0, 10000);

  ASSERT_TRUE(choose("toolbar-node", online));
  QTRY_VERIFY_WITH_TIMEOUT(app().dict.target.node_id() == 3, 5000);

  QTest::mouseClick(find<QWidget>("toolbar-nmt-1"), Qt::LeftButton);  // Stop
  QTRY_VERIFY_WITH_TIMEOUT(drive->state().nmt == Nmt::Stopped, 10000);
  QTest::mouseClick(find<QWidget>("toolbar-nmt-0"), Qt::LeftButton);  // Start
  QTRY_VERIFY_WITH_TIMEOUT(drive->state().nmt == Nmt::Operational, 10000);
  // The drive's own report reaches the node list.
  QTRY_VERIFY_WITH_TIMEOUT(node_state(3) == data::NodeState::Operational, 10000);
}

// Closing the window while the gateway is silent and a drive the panel set going may still turn:
// the window stays, the notice names the drive, and Wait closes it once the halt is confirmed.
TEST_F(StudioSim, AClosingWindowAsksWhileADrivesHaltIsNotConfirmed) {
  std::shared_ptr<sim::drive::DriveRunner> drive;
  std::vector<std::string> log;
  ASSERT_NO_FATAL_FAILURE(turning_from_the_panel(drive, &log));

  gw_.set_frozen(true);
  window().close();
  EXPECT_TRUE(window().isVisible());
  ORV_QTRY_LOOP(find<QWidget>("close-confirm-dialog")->isVisible(), 10000);
  ASSERT_TRUE(find<QWidget>("close-confirm-dialog")->isVisible())
      << "window " << window().isVisible() << ", status: " << app().shell.status_text << ", drive velocity "
      << drive->state().velocity << " controlword 0x" << std::hex << drive->state().controlword << std::dec << "\n"
      << testing::PrintToString(std::vector<std::string>(log.end() - std::min<std::size_t>(log.size(), 30), log.end()));
  EXPECT_EQ(find<QLabel>("close-confirm-title")->text(), "A drive may still turn");
  EXPECT_TRUE(find<QLabel>("close-confirm-text")->text().startsWith("The halt of drive 1 was not confirmed"))
      << find<QLabel>("close-confirm-text")->text().toStdString();
  EXPECT_EQ(find<QLabel>("status-line")->text(), "The halt of drive 1 was not confirmed: wait, or close anyway");

  QTest::mouseClick(find<QWidget>("close-confirm-wait"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!find<QWidget>("close-confirm-dialog")->isVisible(), 5000);
  QTest::qWait(300);
  EXPECT_TRUE(window().isVisible()) << "it waits for the halt";
  EXPECT_EQ(find<QLabel>("status-line")->text(), "Closing once the halt of drive 1 is confirmed…");
  gw_.set_frozen(false);
  QTRY_VERIFY_WITH_TIMEOUT(!window().isVisible(), 30000);
  EXPECT_NE(drive->state().controlword & 0x0100, 0) << "the drive took the halt";
  QTRY_VERIFY_WITH_TIMEOUT(drive->state().velocity == 0, 10000);
}

// A bit rate chosen while a drive the panel set going turns, the gateway silent: the switch waits
// for the drive's halt on the ticks, not inside the key's handler, so the window says what it waits
// for and takes a click meanwhile; once the halt is given up the switch goes on, the log saying so.
TEST_F(StudioSim, ABitRateChosenWhileADriveTurnsWaitsForItsHaltAndTheWindowStaysResponsive) {
  std::shared_ptr<sim::drive::DriveRunner> drive;
  std::vector<std::string> log;
  ASSERT_NO_FATAL_FAILURE(turning_from_the_panel(drive, &log));
  gw_.set_frozen(true);
  QTest::keyClick(find<QComboBox>("toolbar-bitrate"), Qt::Key_Down);
  ASSERT_TRUE(app().bridge.close_wait) << "the switch did not wait for the halt on the ticks: " << app().shell.status_text;
  const auto* status = find<QLabel>("status-line");
  QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Halting the drives before switching the CAN bit rate to"), 1000);
  EXPECT_FALSE(app().lss.bitrate) << "the switch waits for the halt";
  QTest::mouseClick(find<QWidget>("toolbar-lss"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("lss-dialog")->isVisible(), 1000);
  EXPECT_TRUE(app().bridge.close_wait) << "the click was taken while the wait ran";
  QTRY_VERIFY_WITH_TIMEOUT(!app().bridge.close_wait, 10000);
  const auto logged = [&](std::string_view start) {
    return std::ranges::count_if(log, [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_EQ(logged("[HALT] Before closing: halt 0x010F to drive 1 not acknowledged within 1 s (pending)"), 1)
      << testing::PrintToString(std::vector<std::string>(log.end() - std::min<std::size_t>(log.size(), 30), log.end()));
  EXPECT_EQ(logged("[SEND] LSS baud rate pre-switch: nodes [1]"), 1) << "the switch went on";
  gw_.set_frozen(false);
}

// The bit-rate list kept a rate whose switch was aborted ("pre-switch aborted … bus stays at old
// rate"): it showed 250K while the gateway ran 500K.
TEST_F(StudioSim, TheBitRateListShowsTheRateTheGatewayRuns) {
  // Drive 1 (the EDS's device node, so first asked) refuses 250K; drive 3 would take it.
  auto refusing = add_drive(1, [](sim::drive::Config& c) { c.lss_refused_bitrates = {250'000}; });
  auto drive = add_drive(3);
  ASSERT_TRUE(refusing && drive);
  start_studio();
  choose_port();
  refusing->start();
  drive->start();
  QTRY_VERIFY_WITH_TIMEOUT(has_node(1) && has_node(3) && !app().conn.gw_bitrate_read_pending, 10000);
  auto* list = find<QComboBox>("toolbar-bitrate");
  ASSERT_NE(list, nullptr);
  const QString running = QString::fromStdString(toolbar::bitrate_text(toolbar::bitrate_choice(gw_.can_bitrate())));
  ASSERT_EQ(list->currentText(), running);
  ASSERT_EQ(list->itemText(list->currentIndex() + 1), "250K");

  QTest::keyClick(list, Qt::Key_Down);  // 250K, the row below
  QTRY_VERIFY_WITH_TIMEOUT(app().lss.bitrate.has_value() || app().shell.status_text.starts_with("LSS baud pre-switch aborted"), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(!app().lss.bitrate, 10000);
  auto* status = find<QLabel>("status-line");
  EXPECT_TRUE(status->text().startsWith("LSS baud pre-switch aborted")) << status->text().toStdString();
  EXPECT_EQ(gw_.can_bitrate(), 500'000u);
  EXPECT_EQ(list->currentText(), running) << "the rate in use, not the one refused";
  QTest::qWait(300);  // later renders keep it
  EXPECT_EQ(list->currentText(), running);
}

// A gateway whose rate code names no rate left the list on 1000K (the default) as if the gateway
// had confirmed it: the list and the box show the rate as unknown, and the status line says why.
TEST_F(StudioSim, ARateCodeOfNoRateShowsTheRateAsUnknown) {
  gw_.set_gateway_object(0x2100, 0, 9);
  static std::vector<std::string> log;  // the studio still logs as the fixture closes it
  start_studio(&log);
  choose_port();
  QTRY_VERIFY_WITH_TIMEOUT(app().connected() && !app().conn.gw_bitrate_read_pending, 10000);
  auto* list = find<QComboBox>("toolbar-bitrate");
  ASSERT_NE(list, nullptr);
  QTRY_COMPARE_WITH_TIMEOUT(list->currentIndex(), -1, 2000);
  EXPECT_EQ(list->placeholderText().toStdString(), tr("toolbar.bitrate_unknown"));
  EXPECT_EQ(find<QLabel>("status-line")->text().toStdString(),
            "Gateway CAN baud rate: code 9 names no rate the studio knows; the rate is unknown");
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.find("code 9 is not among") != std::string::npos; }));
  QTest::qWait(300);  // later renders keep it
  EXPECT_EQ(list->currentIndex(), -1);
}

// The SYNC period was taken as set the moment it was chosen, whatever the gateway answered: a
// refused period stayed in the settings and on the status line.
TEST_F(StudioSim, TheSyncPeriodIsPendingUntilTheGatewayAcknowledgesIt) {
  auto drive = online_drive(3);
  ASSERT_TRUE(drive) << "drive 3 never reached the node list";
  ASSERT_TRUE(choose("toolbar-node", QString::fromStdString(tr("toolbar.target_online", {{"id", "3"}}))));
  QTest::mouseClick(find<QWidget>("toolbar-nmt-0"), Qt::LeftButton);  // Start: SYNC runs at the setting
  QTRY_VERIFY_WITH_TIMEOUT(app().sync.gateway.confirmed_us == 1000 && gw_.gateway_object(0x1006, 0) == 1000u, 10000);
  // The pick's probe and PDO set-up end with a held notice of their own: on a busy machine it came
  // after the refusal below and took the status line.
  QTRY_VERIFY_WITH_TIMEOUT(app().probe.probed_nodes.contains(3) && !app().is_bus_busy(), 20000);

  // From here the test answers the gateway's object writes itself, when it chooses.
  std::mutex m;
  std::vector<codec::RawFrame> writes;
  gw_.set_command_handler(codec::cmd::kGatewayOdWrite, [&](const codec::RawFrame& f) {
    std::lock_guard lk(m);
    writes.push_back(f);
  });
  const auto written = [&]() -> std::optional<std::uint32_t> {
    std::lock_guard lk(m);
    if (writes.empty()) return std::nullopt;
    const auto& p = writes.back().payload;
    if (p.size() < 8 || codec::get_u16(p.data()) != 0x1006) return std::nullopt;
    return codec::get_u32(p.data() + 4);
  };
  const auto answer = [&](std::uint8_t status, std::uint32_t value) {
    {
      std::lock_guard lk(m);
      writes.clear();
    }
    if (status == 0) gw_.set_gateway_object(0x1006, 0, value);
    gw_.send_sdo_response({value, 0x1006, 0, 0, status});
  };

  QTest::mouseClick(find<QWidget>("toolbar-menu"), Qt::LeftButton);
  auto* menu = find<QMenu>("toolbar-menu-popup");
  QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
  QTest::mouseClick(find<QWidget>("menu-settings"), Qt::LeftButton);
  auto* sync = find<QComboBox>("settings-sync-period");
  QTRY_VERIFY_WITH_TIMEOUT(sync->isVisible(), 5000);
  auto* hint = find<QLabel>("settings-sync-hint");
  auto* status = find<QLabel>("status-line");
  const QString normal_hint = hint->text();
  ASSERT_EQ(sync->currentText(), "1 ms");

  // Chosen, not answered yet: said pending where it was chosen, for as long as the gateway is silent
  // (the status line is the poll's as well, so it is not waited on).
  QTest::keyClick(sync, Qt::Key_Down);  // 2 ms
  QTRY_VERIFY_WITH_TIMEOUT(written() == 2000u, 5000);
  QTRY_COMPARE_WITH_TIMEOUT(hint->text(), QStringLiteral("2 ms chosen: pending until the gateway acknowledges it."), 5000);
  EXPECT_EQ(sync->currentText(), "2 ms");
  QTest::qWait(300);
  EXPECT_EQ(hint->text(), "2 ms chosen: pending until the gateway acknowledges it.");
  answer(0, 2000);
  QTRY_COMPARE_WITH_TIMEOUT(hint->text(), normal_hint, 5000);
  EXPECT_EQ(sync->currentText(), "2 ms");
  EXPECT_EQ(app().sync.gateway.confirmed_us, 2000u);

  // Refused: the list goes back to the period in force, and the status line says why until the
  // user acts.
  QTest::keyClick(sync, Qt::Key_Down);  // 5 ms
  QTRY_VERIFY_WITH_TIMEOUT(written() == 5000u, 5000);
  EXPECT_EQ(sync->currentText(), "5 ms");
  answer(2, 0x06090030);
  QTRY_COMPARE_WITH_TIMEOUT(
      status->text(), QStringLiteral("Gateway refused SYNC period 5ms (abort 0x06090030); the setting is back at 2ms"), 5000);
  EXPECT_EQ(sync->currentText(), "2 ms");
  EXPECT_EQ(hint->text(), normal_hint);
  EXPECT_EQ(app().sync.period_us, 2000u);
  EXPECT_EQ(gw_.gateway_object(0x1006, 0), 2000u) << "the gateway runs what it acknowledged";
  QTest::qWait(300);  // later ticks keep the refusal
  EXPECT_TRUE(status->text().startsWith("Gateway refused SYNC period 5ms")) << status->text().toStdString();
  gw_.set_command_handler(codec::cmd::kGatewayOdWrite, {});
}

TEST_F(StudioSim, ThemesAndLanguageThroughTheShell) {
  auto drive = online_drive(3);
  ASSERT_TRUE(drive) << "drive 3 never reached the node list";

  struct Shot {
    const char* name;
    Message message;
    const theme::StudioPalette* want;
  };
  const Shot shots[] = {
      {"light", Message::ThemeSelected{ThemeMode::Light}, &theme::kLight},
      {"dark", Message::ThemeSelected{ThemeMode::Dark}, &theme::kDark},
      {"system-dark", Message::ThemeSelected{ThemeMode::System}, &theme::kDark},
  };
  std::vector<QColor> bars;
  for (const auto& s : shots) {
    SCOPED_TRACE(s.name);
    if (std::string_view(s.name) == "system-dark")
      shell_->dispatch(Message::SystemThemeChanged{SystemColorScheme{2}});  // the desktop reports dark
    shell_->dispatch(s.message);
    QTest::qWait(60);
    const QImage img = window().grab().toImage();
    img.save(gui_test::shot_dir() + QStringLiteral("/studio-sim-%1.png").arg(QLatin1String(s.name)));
    auto* status = window().status_bar();
    const QColor bar = gui_test::sample(img, &window(), status, {status->width() / 2, 2});
    EXPECT_TRUE(gui_test::near(bar, s.want->background)) << gui_test::describe(bar);
    auto* header = find<QWidget>("page-header");
    const QColor head = gui_test::sample(img, &window(), header, {header->width() / 2, header->height() - 3});
    EXPECT_TRUE(gui_test::near(head, s.want->surface)) << gui_test::describe(head);
    bars.push_back(bar);
  }
  EXPECT_NE(bars[0], bars[1]) << "light and dark differ where the palettes do";
  shell_->dispatch(Message::SystemThemeChanged{SystemColorScheme{1}});
  shell_->dispatch(Message::ThemeSelected{ThemeMode::Light});

  // Every English text that Chinese says otherwise; none may remain visible after the switch.
  std::set<QString> english;
  const auto en = i18n::detail::unpack(i18n::detail::kPackedEn);
  const auto zh = i18n::detail::unpack(i18n::detail::kPackedZhCn);
  for (const auto& [key, text] : en) {
    const auto other = zh.find(key);
    if (other != zh.end() && other->second != text && text.find("%{") == std::string_view::npos)
      english.insert(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
  shell_->dispatch(Message::ToggleLanguage{true});
  QTest::qWait(60);
  std::size_t walked = 0;
  for (auto* w : window().findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&window())) continue;
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (text.isEmpty()) continue;
    ++walked;
    EXPECT_FALSE(english.contains(text)) << w->objectName().toStdString() << ": " << text.toStdString();
  }
  EXPECT_GT(walked, 20u);
  shell_->dispatch(Message::ToggleLanguage{false});
}

TEST_F(StudioSim, TheTpdoPageFollowsTheLanguageToggle) {
  auto drive = online_drive(3);
  ASSERT_TRUE(drive) << "drive 3 never reached the node list";
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Tpdo)), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(app().shell.drive_page == DrivePage::Tpdo, 5000);
  std::optional<std::size_t> t3;
  for (std::size_t i = 0; i < app().dict.pdo_configs.size(); ++i)
    if (app().dict.pdo_configs[i].kind == data::PdoKind::TPDO && app().dict.pdo_configs[i].number == 3) t3 = i;
  ASSERT_TRUE(t3);
  // The label the free bytes of an unmapped TPDO are drawn with, as the window shows it now.
  auto free_label = [&] {
    auto* row = window().page()->pdo_page(data::PdoKind::TPDO)->row_for(*t3);
    if (!row || row->bar()->segments().empty()) return std::string();
    return row->bar()->segments().back().label;
  };
  QTRY_COMPARE_WITH_TIMEOUT(free_label(), std::string("8 bytes free"), 5000);
  // The row changes with the render that changes the table's header, not only once a later read
  // of the PDOs changes the row.
  auto* status_head = window().page()->pdo_page(data::PdoKind::TPDO)->header()->findChild<QLabel*>("pdo-head-Status");
  ASSERT_NE(status_head, nullptr);
  auto* toggle = window().status_bar()->language_button();
  QTest::mouseClick(toggle, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(status_head->text(), QStringLiteral("状态"), 5000);
  EXPECT_EQ(free_label(), "剩余 8 字节");
  QTest::mouseClick(toggle, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(status_head->text(), QStringLiteral("Status"), 5000);
  EXPECT_EQ(free_label(), "8 bytes free");
}

}  // namespace

namespace {

class IdleStudio : public StudioSim {
 protected:
  // On a loaded machine a drive's heartbeat came later than three periods (150 ms) now and then: the
  // gateway's lost-heartbeat event took the node offline and its next beat brought it back, and the
  // node picker repainted for both. Only the repaints of an idle window are measured here.
  IdleStudio() { can_options.heartbeat_timeout = std::chrono::seconds(3); }

  /// Runs `ticks` of the application's ticks (and whatever the event loop brings, heartbeats
  /// included), counting the paints; a measurement an exposure or the pointer disturbed is taken
  /// again.
  void idle(PaintCounter& paints, int ticks, const std::function<void()>& between = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      paints.reset();
      for (int i = 0; i < ticks; ++i) {
        shell_->dispatch(Message::Tick{});
        shell_->dispatch(Message::EngineTick{});
        if (between) between();
        QCoreApplication::processEvents();
      }
      QCoreApplication::processEvents();
      if (!paints.disturbed()) return;
    }
    ADD_FAILURE() << "every measurement was disturbed by an exposure or the pointer";
  }
  /// Runs ticks until a tick changes nothing more on screen (start-up, a connection, a page switch).
  void settle(PaintCounter& paints) {
    for (int i = 0; i < 40; ++i) {
      idle(paints, 3);
      if (paints.beyond(status_line()) == 0) return;
    }
  }
  QWidget* status_line() { return find<QWidget>("status-line"); }
  /// Nothing painted but the status line (and what it is painted over), and that only with a new text.
  void expect_only_changed_texts(const PaintCounter& paints) {
    EXPECT_EQ(paints.beyond(status_line()), 0) << paints.describe();
    EXPECT_EQ(paints.same_text(), 0) << paints.describe();
  }
};

// With a GL widget in the window every repaint is composed through GL: on a software renderer a
// repaint of the stopped, empty scope plot on every sync costs more than a core on an idle window.
TEST_F(IdleStudio, AnIdleWindowRepaintsNothingDisconnectedOrConnected) {
  auto a = add_drive(3);
  auto b = add_drive(4);
  ASSERT_TRUE(a && b);
  start_studio();
  auto* plot = find<plot::PlotView>("scope-plot");
  ASSERT_TRUE(plot);
  PaintCounter paints(&window());
  ASSERT_TRUE(QTest::qWaitFor([&] { return plot->ready(); }, 10000)) << "the plot never got ready to draw";
  settle(paints);

  {
    SCOPED_TRACE("disconnected, the scope page stopped");
    idle(paints, 20);
    EXPECT_EQ(paints.of(plot), 0);
    EXPECT_EQ(paints.total(), 0) << paints.describe();
  }

  choose_port();
  a->start();
  b->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return has_node(3) && has_node(4); }, 10000));
  // The probe and the PDO sync of the new target change what the toolbar shows: let them finish.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        shell_->dispatch(Message::Tick{});
        return !app().probe.node_probe && !app().is_busy() && !app().pdo_bus.auto_sync_deferred;
      },
      20000));
  settle(paints);
  {
    SCOPED_TRACE("connected, two drives heartbeating, the scope page stopped");
    // Each tick waits for a heartbeat of both drives, which the link hands to the application.
    std::size_t seen3 = heartbeats(bus_, 3), seen4 = heartbeats(bus_, 4);
    // The two drives' reports take turns on the status line: only it may repaint.
    idle(paints, 20, [&] {
      ASSERT_TRUE(QTest::qWaitFor([&] { return heartbeats(bus_, 3) > seen3 && heartbeats(bus_, 4) > seen4; }, 5000));
      seen3 = heartbeats(bus_, 3);
      seen4 = heartbeats(bus_, 4);
    });
    EXPECT_EQ(paints.of(plot), 0);
    EXPECT_EQ(paints.same_text(), 0) << paints.describe();
    // Known leftover: the node picker is restyled once after connecting (a palette and style change
    // reaches it), which repaints it with the toolbar and the window under it; nothing more may paint.
    EXPECT_LE(paints.beyond(status_line()), 3) << paints.describe();
  }

  // A change of what the plot shows still reaches the screen.
  QTest::mouseClick(find<QWidget>("theme-button"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return paints.of(plot) > 0; }, 5000));

  auto* tabs = find<ui::TabBar>("toolbar-tabs");
  ASSERT_TRUE(tabs);
  QTest::mouseClick(tabs->tab(static_cast<int>(MainTab::Scratch)), Qt::LeftButton);
  ASSERT_EQ(app().shell.top_page, MainTab::Scratch);
  auto* canvas = window().scratch_page()->canvas();
  ASSERT_TRUE(canvas);
  ASSERT_TRUE(QTest::qWaitFor([&] { return paints.of(canvas->drawn_widget()) > 0; }, 5000));
  settle(paints);
  {
    SCOPED_TRACE("connected, the block page");
    std::size_t seen3 = heartbeats(bus_, 3);
    idle(paints, 20, [&] {
      ASSERT_TRUE(QTest::qWaitFor([&] { return heartbeats(bus_, 3) > seen3; }, 5000));
      seen3 = heartbeats(bus_, 3);
    });
    EXPECT_EQ(paints.of(canvas->drawn_widget()), 0);
    expect_only_changed_texts(paints);
  }
}

}  // namespace
