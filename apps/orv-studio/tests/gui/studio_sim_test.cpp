// The main window against the gateway and drive simulators: the device picker connects, the node
// picker shows the booted drive, the toolbar's NMT buttons move the simulated drive; the themes and
// the language switch through the shell's messages.

#include "gui_sim_fixture.hpp"

#include <QAbstractButton>
#include <QLabel>

#include <set>

#include "orv_common/i18n.hpp"
#include "theme/styles.hpp"

namespace {

using sim::drive::Nmt;

class StudioSim : public GuiSim {};

TEST_F(StudioSim, PickersConnectAndNmtButtonsMoveTheDrive) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  start_studio();
  choose_port();
  drive->start();
  const QString online = QString::fromStdString(tr("toolbar.target_online", {{"id", "3"}}));
  QTRY_VERIFY_WITH_TIMEOUT(find<QComboBox>("toolbar-node")->findText(online) >= 0, 10000);

  ASSERT_TRUE(choose("toolbar-node", online));
  QTRY_VERIFY_WITH_TIMEOUT(app().target.node_id() == 3, 5000);

  QTest::mouseClick(find<QWidget>("toolbar-nmt-1"), Qt::LeftButton);  // Stop
  QTRY_VERIFY_WITH_TIMEOUT(drive->state().nmt == Nmt::Stopped, 10000);
  QTest::mouseClick(find<QWidget>("toolbar-nmt-0"), Qt::LeftButton);  // Start
  QTRY_VERIFY_WITH_TIMEOUT(drive->state().nmt == Nmt::Operational, 10000);
  // The drive's own report reaches the node list.
  QTRY_VERIFY_WITH_TIMEOUT(node_state(3) == data::NodeState::Operational, 10000);
}

TEST_F(StudioSim, ThemesAndLanguageThroughTheShell) {
  auto drive = add_drive(3);
  ASSERT_TRUE(drive);
  start_studio();
  choose_port();
  drive->start();
  QTRY_VERIFY_WITH_TIMEOUT(has_node(3), 10000);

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

}  // namespace
