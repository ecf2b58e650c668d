// The dispatch of the sidebar and the object-dictionary browser, through App::update with the
// recording link and the injected clock.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

// Sends sidebar and dictionary messages and checks the width, the list flags, the editor texts and
// the resulting SDO calls. Most tests go through App::update; the list-shape test calls
// handle_message directly to see the flags as the handler leaves them. Typed values are held per
// row and reach the link only through an explicit write, so losing the focus or cancelling
// discards them.
class DispatchSidebar : public AppFixture {
 protected:
  void send(Message m) { app_.update(std::move(m)); }
};

TEST_F(DispatchSidebar, SplitterDragIsClampedAndReportedOnRelease) {
  send(Message::SidebarDragStarted{});
  send(Message::SidebarDragMoved{100, 5});  // the first move is the origin
  EXPECT_EQ(app_.sidebar.width, 340);
  // The width is the starting 340 plus the distance from the origin: 340 + 300 = 640, held at the
  // maximum of 540.
  send(Message::SidebarDragMoved{400, 5});
  EXPECT_EQ(app_.sidebar.width, 540);
  // Measured from the origin again, not from the clamped width: 340 + 50 = 390. Adding up single
  // moves would give 290 here.
  send(Message::SidebarDragMoved{150, 5});
  EXPECT_EQ(app_.sidebar.width, 390);
  // The far left stops at the minimum of 260.
  send(Message::SidebarDragMoved{-900, 5});
  EXPECT_EQ(app_.sidebar.width, 260);
  send(Message::SidebarDragMoved{900, 5});
  EXPECT_EQ(app_.sidebar.width, 540);
  EXPECT_EQ(app_.shell.status_text, "") << "nothing is reported while dragging";
  send(Message::SidebarDragEnded{});
  EXPECT_FALSE(app_.sidebar.drag.dragging);
  EXPECT_EQ(app_.shell.status_text, "Sidebar width 540 px");

  // A drag without a move keeps the width and still reports it; a second release does nothing.
  app_.sidebar.width = 300.5f;
  send(Message::SidebarDragStarted{});
  send(Message::SidebarDragEnded{});
  EXPECT_EQ(app_.sidebar.width, 300.5f);
  EXPECT_EQ(app_.shell.status_text, "Sidebar width 300.5 px");
  app_.shell.status_text.clear();
  send(Message::SidebarDragEnded{});
  // With no drag active, a move sets no new origin and leaves the width alone.
  send(Message::SidebarDragMoved{10, 0});
  EXPECT_EQ(app_.shell.status_text, "");
  EXPECT_EQ(app_.sidebar.width, 300.5f);
}

TEST_F(DispatchSidebar, ReadButtonNeedsAReadableRowALinkAndATarget) {
  struct Case {
    const char* what;
    data::AccessType access;
    bool connected;
    bool target;
    std::size_t row;
    bool sends;
  };
  // The first case meets every condition and each later one breaks a single condition, so a
  // failure points to the check concerned.
  const Case cases[] = {
      {"ro row", data::AccessType::Ro, true, true, 0, true},
      {"wo row", data::AccessType::Wo, true, true, 0, false},
      {"const row", data::AccessType::Const, true, true, 0, false},
      {"disconnected", data::AccessType::Ro, false, true, 0, false},
      {"no target", data::AccessType::Ro, true, false, 0, false},
      {"no such row", data::AccessType::Ro, true, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new app for each case, so that calls, log lines and status texts don't carry over.
    fresh_app();
    connect_with_target(5, data::NodeState::Operational);
    // The state is overwritten directly instead of disconnecting through a message, which keeps
    // the call list free of closing steps.
    if (!c.connected) app_.conn.port = PortState::disconnected();
    if (!c.target) app_.dict.target = NodeTarget::none();
    app_.dict.od_entries = {row(0x6041, 0, data::DataType::UNSIGNED16, c.access)};
    app_.shell.status_text = "before";
    send(Message::ReadOdEntry{c.row});
    if (c.sends) {
      EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x6041:00"}));
      EXPECT_EQ(log_with("[SEND] SDO R 0x6041:00").size(), 1u);
    } else {
      EXPECT_TRUE(link_->calls.empty());
      // A refused read is silent: no log line and no status text, not only no traffic.
      EXPECT_TRUE(log_.empty());
      EXPECT_EQ(app_.shell.status_text, "before");
    }
  }
}

TEST_F(DispatchSidebar, ListShapeMessagesRearmThePollAndTheScrollClamp) {
  app_.sidebar.od_poll_needed = false;
  app_.sidebar.od_group_hovered = true;
  app_.handle_message(Message::ToggleOdObject{0x1018});
  EXPECT_TRUE(app_.sidebar.od_expanded.contains(0x1018));
  EXPECT_TRUE(app_.sidebar.od_poll_needed);
  EXPECT_TRUE(app_.sidebar.od_scroll_clamp);
  EXPECT_FALSE(app_.sidebar.od_group_hovered);
  // Cleared by hand, so that the next check proves the second toggle set it again.
  app_.sidebar.od_scroll_clamp = false;
  app_.handle_message(Message::ToggleOdObject{0x1018});
  EXPECT_TRUE(app_.sidebar.od_expanded.empty()) << "a second toggle restores the list";
  EXPECT_TRUE(app_.sidebar.od_scroll_clamp);

  app_.sidebar.od_scroll_clamp = false;
  app_.handle_message(Message::ToggleOdGroup{2});
  // The group number is the index into the three flags, so 2 collapses the last one and leaves the
  // others open.
  EXPECT_EQ(app_.sidebar.od_groups_collapsed, (std::array<bool, 3>{false, false, true}));
  app_.handle_message(Message::SetOdFilterText{"60"});
  EXPECT_EQ(app_.sidebar.od_filter_text, "60");
  EXPECT_TRUE(app_.sidebar.od_scroll_clamp);

  app_.sidebar.od_scroll_clamp = false;
  app_.handle_message(Message::SelectSidebarSection{SidebarSection::ModeParams});
  EXPECT_FALSE(app_.sidebar.od_scroll_clamp) << "only the OD list is clamped";
  // The scroll state is stored as the two reported values, in the same order.
  app_.handle_message(Message::ModeParamsScrolled{120, 300});
  EXPECT_EQ(app_.sidebar.mode_params_scroll, (ScrollState{120, 300}));

  // A late leave of another row keeps the hover mark.
  app_.handle_message(Message::OdRowHovered{4, true});
  app_.handle_message(Message::OdRowHovered{3, false});
  EXPECT_EQ(app_.sidebar.od_hovered_row, std::optional<std::size_t>(4));
  app_.handle_message(Message::OdRowHovered{4, false});
  EXPECT_FALSE(app_.sidebar.od_hovered_row);
}

TEST_F(DispatchSidebar, FocusLossDiscardsTheTextAndEnterWritesIt) {
  connect_with_target(5, data::NodeState::Operational);
  app_.dict.od_entries = {row(0x6040, 0, data::DataType::UNSIGNED16), row(0x6081, 0, data::DataType::UNSIGNED32)};
  // The message carries the text and its row; no write happens while typing.
  send(Message::ValueEditorTextChanged{"0x0F", 0});
  send(Message::ClickOutside{});
  EXPECT_EQ(app_.sidebar.editor_followup_request, std::nullopt) << "App::update took the request";
  // Plays the answer to the focus query that the outside click led to: row 0 has lost the focus.
  send(Message::ValueEditorFocusChanged{0, false});
  EXPECT_FALSE(app_.sidebar.editor_active);
  send(Message::WriteOdValue{0});
  EXPECT_TRUE(link_->calls.empty()) << "the text was dropped with the focus";

  send(Message::ValueEditorTextChanged{"0x0F", 0});
  send(Message::ValueEditorTextChanged{"1500", 1});
  send(Message::WriteOdValue{0});
  // The text is read as hexadecimal and sent with the entry's own size: UNSIGNED16 gives 2 bytes,
  // although the log form shows eight digits.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x6040:00 = 0x0000000F (2B)"}));
  EXPECT_EQ(app_.sidebar.editor_texts.size(), 1u) << "the other row's text waits";
  // Unlike the write, which takes one row's text, cancelling drops the texts of all rows.
  send(Message::CancelEdit{});
  EXPECT_TRUE(app_.sidebar.editor_texts.empty());
}

TEST_F(DispatchSidebar, EdsPickerAsksForTheFile) {
  // Calls App::update directly because send() would drop the task under test.
  const auto task = app_.update(Message::ReloadEds{});
  EXPECT_EQ(task, Task(Task::OpenFileDialog{FileDialogKind::EdsOpen}));
  send(Message::LoadEdsFile{});  // a cancelled dialog changes nothing
  EXPECT_EQ(app_.shell.status_text, "");
}

TEST_F(DispatchSidebar, ToggleSidebarReportsTheNewState) {
  // The text is chosen from the state after the toggle, so hiding reports hidden and the next
  // toggle reports shown.
  send(Message::ToggleSidebar{});
  EXPECT_TRUE(app_.sidebar.hidden);
  EXPECT_EQ(app_.shell.status_text, "Sidebar hidden");
  send(Message::ToggleSidebar{});
  EXPECT_EQ(app_.shell.status_text, "Sidebar shown");
}

}  // namespace
