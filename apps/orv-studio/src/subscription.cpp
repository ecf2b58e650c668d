// App::subscription: which sources run for the state the last update left behind.

#include "subscription.hpp"

#include "app.hpp"

// One waiting item is enough to return true, and the result is recomputed from state on each call,
// so the fast timer drops out of the next batch once the last item clears.
bool App::fast_tick_wanted() const {
  // The background poll read and a calibration run keep the bus busy but wait on the Tick; a
  // background upload only counts beside a PDO write queue.
  const bool upload_counts = sdo_book.upload && (!sdo_book.upload->background || pdo_bus.write_queue);
  return pdo_bus.read_watch.active || pdo_bus.write_queue || upload_counts || sdo_book.od_read || pdo_bus.auto_sync_queue ||
         probe.node_probe || calib_bus.poll.active || lss.bitrate || lss.node_id || scratch.engine_flag || sdo_book.scratch_read ||
         !sdo_book.od_writes_waiting.empty() || bridge.run_read;
}

// Being const, this starts and stops nothing itself: leaving a source out of the list is how it
// gets stopped.
Subscription App::subscription() const {
  using K = Source::Kind;
  Subscription s;
  if (sidebar.drag.dragging) {
    s.push_back(Source::filter(K::CursorMovedFilter, Message::SidebarDragMoved{}));
    s.push_back(Source::filter(K::LeftReleaseFilter, Message::SidebarDragEnded{}));
  }
  // An open cell can be left by Escape or by a press of the left button, each with its own
  // message.
  if (pdo_table.edit_cell) {
    s.push_back(Source::filter(K::EscapeFilter, Message::PdoPage{PdoPageMessage::CancelEdit{}}));
    s.push_back(Source::filter(K::LeftPressFilter, Message::PdoCellClickAway{}));
  }
  // Independent of the cell edit above: with both open the list holds two Escape and two press
  // filters, told apart only by their messages.
  if (sidebar.editor_active) {
    s.push_back(Source::filter(K::EscapeFilter, Message::CancelEdit{}));
    s.push_back(Source::filter(K::LeftPressFilter, Message::ClickOutside{}));
  }
  // The dialog checks are separate ifs, so each open dialog adds its own Escape filter.
  if (shell.dialogs.about) s.push_back(Source::filter(K::EscapeFilter, Message::CloseAbout{}));
  if (shell.dialogs.settings) s.push_back(Source::filter(K::EscapeFilter, Message::CloseSettings{}));
  if (shell.dialogs.gateway_firmware) s.push_back(Source::filter(K::EscapeFilter, Message::CloseGatewayFirmware{}));
  if (update_state.dialog_open)
    s.push_back(Source::filter(K::EscapeFilter, Message::Update{update::UpdateMessage::Close{}}));
  if (shell.dialogs.lss) s.push_back(Source::filter(K::EscapeFilter, Message::CloseLssDialog{}));

  s.push_back(Source::timer(kTickPeriod, Message::Tick{}));
  // Runs beside the Tick and does not replace it: at 5 ms against 50 ms, about ten fast ticks fall
  // in one Tick.
  if (fast_tick_wanted()) s.push_back(Source::timer(kFastTickPeriod, Message::FastTick{}));
  s.push_back(Source::timer(kEngineTickPeriod, Message::EngineTick{}));
  if (any_scope_capturing()) {
    s.push_back(Source::listener(K::WindowFrames));
    s.push_back(Source::timer(kAnimationPeriod, Message::AnimationTick{}));
  }
  s.push_back(Source::listener(K::SystemTheme));
  s.push_back(Source::listener(K::CloseRequests));
  const bool on_block_page = shell.top_page == MainTab::Scratch;
  if (on_block_page) s.push_back(Source::listener(K::ScratchEvents));
  // Not tied to the block page, so a running program keeps its 10 ms tick after the user switches
  // tabs; the fade below needs both.
  if (scratch.running()) s.push_back(Source::timer(kScratchRunPeriod, Message::ScratchRunTick{}));
  if (on_block_page && scratch.fading())
    s.push_back(Source::timer(kScratchFadePeriod,
                              Message::Scratch{scratch::ScratchMessage::FadeFrame{}}));
  return s;
}
