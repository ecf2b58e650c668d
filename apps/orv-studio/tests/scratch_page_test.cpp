/*
 * Drives the scratch page through messages and direct save and load calls, then checks its public
 * state, its log lines and the files left on disk. The Page fixture refreshes the preflight before
 * and after a message, so that Run is decided on issues that belong to the workspace just set. A
 * refresh with an unchanged preflight key does nothing, while an edit or a load makes the next one
 * count. Tests that write files keep them in a folder of their own.
 */
#include "scratch/scratch_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratch/document/document.hpp"

using namespace scratch;
using scratch::document::BlockKind;
namespace fs = std::filesystem;

namespace {

// The process id and the test's name make the folder unique, so test processes running side by
// side do not delete each other's files. It can only be built inside a running test, as
// current_test_info() is null outside one. The destructor also runs when an ASSERT returns early.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("scratch_page_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A page with its log lines captured and the preflight refreshed without dictionary or nodes.
struct Page {
  ScratchPage page;
  std::vector<std::string> log;
  Page() {
    // The sink keeps a pointer to this object, so a Page has to stay where it was built: a copy
    // would go on logging into the original's `log`.
    page.log_sink = [this](std::string l) { log.push_back(std::move(l)); };
    refresh();
  }
  void refresh() { page.refresh_preflight({}, std::nullopt, {}); }
  // The first refresh gives update() the issues of the current workspace, which a test may have
  // replaced through the editor without a message. The second brings issues and highlights in line
  // with what the message changed. The returned actions are those of update() alone.
  std::vector<interp::ScratchAction> send(ScratchMessage m) {
    refresh();
    auto a = page.update(m);
    refresh();
    return a;
  }
};

/// A workspace with one hat on `node` followed by a wait.
document::Workspace one_script(float node) {
  document::Workspace ws;
  const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.block_mut(hat)->fields["node"] = node;
  ws.add_stack(hat, 0, 0);
  ws.insert_after(hat, ws.spawn_block(BlockKind::ControlWait));
  return ws;
}

}  // namespace

TEST(ScratchPageRun, ErrorsBlockRunAndWarningsDoNot) {
  Page p;
  // A new page starts with blocks in its workspace (the Clear test relies on that), so it has to
  // be emptied to get the no_script error.
  p.page.editor.set_workspace(document::Workspace{});
  p.send(ScratchMessage::Run{});
  EXPECT_FALSE(p.page.running()) << "no_script is an error";

  // Five scripts on nodes 1..5: only the too_many_axes warning.
  document::Workspace ws;
  for (int n = 1; n <= 5; ++n) {
    const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    ws.block_mut(hat)->fields["node"] = static_cast<float>(n);
    ws.add_stack(hat, 0, n * 100.0f);
  }
  p.page.editor.set_workspace(std::move(ws));
  // Leftovers of an earlier run, set by hand: a Run that starts has to clear all three, as checked
  // below.
  p.page.last_read = SdoReadResult{1, 0, 5};
  p.page.engine_flag = true;
  p.page.monitor.report_text = "old";
  p.send(ScratchMessage::Run{});
  ASSERT_EQ(p.page.issues.size(), 1u);
  EXPECT_FALSE(p.page.issues[0].error);
  EXPECT_TRUE(p.page.running());
  EXPECT_FALSE(p.page.last_read);
  EXPECT_FALSE(p.page.engine_flag);
  EXPECT_FALSE(p.page.monitor.report_text);
  EXPECT_EQ(p.page.interpreter.threads.size(), 5u);

  const auto stop = p.send(ScratchMessage::Stop{});
  EXPECT_FALSE(p.page.running());
  EXPECT_FALSE(stop.empty()) << "halts for the bound nodes";
  EXPECT_TRUE(p.send(ScratchMessage::Stop{}).empty()) << "Stop while idle does nothing";
}

TEST(ScratchPageRun, HighlightsMarkRunningBlocksAndIssues) {
  Page p;
  p.page.editor.set_workspace(one_script(1));
  p.send(ScratchMessage::Run{});
  ASSERT_TRUE(p.page.running());
  // One step takes the thread past the hat and into the wait, so the single highlight is on the
  // block behind the hat, reached through its `next`.
  p.page.run_step({});
  ASSERT_EQ(p.page.editor.highlights.size(), 1u);
  const auto* hat = p.page.editor.workspace.find_block(p.page.editor.workspace.stacks()[0].root);
  EXPECT_EQ(p.page.editor.highlights[0], (editor::Highlight{*hat->next, HighlightKind::Waiting})) << "in its wait";
  p.send(ScratchMessage::Stop{});

  p.page.editor.set_workspace(one_script(0));  // node 0: node_invalid on the hat
  p.refresh();
  ASSERT_EQ(p.page.editor.highlights.size(), 1u);
  EXPECT_EQ(p.page.editor.highlights[0].kind, HighlightKind::Error);
}

TEST(ScratchPageFile, SaveGoesThroughATemporaryFileAndRenames) {
  TempDir dir;
  Page p;
  p.send(ScratchMessage::Save{});
  EXPECT_EQ(p.page.dialog_request, FileDialogRequest::Save) << "no path yet";
  // Taken back by hand, so that the check after the later Save can tell that no new request was
  // made.
  p.page.dialog_request.reset();
  p.page.modified = true;

  // The folder "sub" does not exist yet; save has to create it.
  const auto target = dir.path / "sub" / "x.txt";
  p.page.save(target);
  EXPECT_EQ(p.page.file_status, FileStatus::Saved);
  EXPECT_EQ(p.page.file_path, target);
  EXPECT_FALSE(p.page.modified);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "sub"), fs::directory_iterator{}), 1) << "no temporary file left";
  const auto back = document::from_json(read_file(target));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 2u);
  EXPECT_EQ(back->workspace.blocks().size(), p.page.editor.workspace.blocks().size());
  EXPECT_EQ(p.log.back(), "[SCRATCH] script saved " + target.string());

  // The target is a folder with something in it: the rename fails and nothing changes.
  p.page.modified = true;
  fs::create_directories(dir.path / "y.json" / "inside");
  p.page.save(dir.path / "y.json");
  EXPECT_EQ(p.page.file_status, FileStatus::SaveFailed);
  // The failed target is not taken over, so the plain Save further down still goes to x.txt.
  EXPECT_EQ(p.page.file_path, target);
  EXPECT_TRUE(p.page.modified);
  EXPECT_EQ(p.log.back(), "[WARN] SCRATCH save failed " + (dir.path / "y.json").string());

  p.send(ScratchMessage::Save{});  // with a path: no dialog
  EXPECT_FALSE(p.page.dialog_request);
  EXPECT_FALSE(p.page.modified);
  p.send(ScratchMessage::SaveAs{});
  EXPECT_EQ(p.page.dialog_request, FileDialogRequest::Save);
}

// Links planted under likely temporary names are never written through: the program lands in
// "prog.json" itself, and what the links point to keeps its content.
TEST(ScratchPageFile, SaveNeverWritesThroughAFileOrLinkAtATemporaryName) {
  TempDir dir;
  Page p;
  const auto target = dir.path / "prog.json";
  const auto other = dir.path / "other.txt";
  std::ofstream(other) << "keep me";
  std::ofstream(target) << "old";
  // One fixed name, and four with the process id and a counter: for process 4321 and k = 2 the
  // link is ".prog.json.tmp-4321-2". The page runs in this same process, so a temporary name built
  // this way would meet one of the links.
  std::vector<fs::path> planted{dir.path / "prog.json.tmp"};
  for (int k = 0; k < 4; ++k)
    planted.push_back(dir.path / (".prog.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(k)));
  for (const auto& l : planted) fs::create_symlink(other, l);

  p.page.save(target);
  EXPECT_EQ(p.page.file_status, FileStatus::Saved);
  EXPECT_EQ(read_file(other), "keep me");
  // Renaming one of the planted links over the target would leave a link here, so this shows that
  // a file of its own was moved into place.
  EXPECT_FALSE(fs::is_symlink(target));
  ASSERT_TRUE(document::from_json(read_file(target)));
  for (const auto& l : planted) {
    EXPECT_TRUE(fs::is_symlink(l)) << l;
    EXPECT_EQ(fs::read_symlink(l), other) << l;
  }
}

namespace {
/// `depth` repeat blocks inside each other under a hat, a wait (with its field) innermost.
document::Workspace nested_repeats(int depth) {
  document::Workspace ws;
  const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.add_stack(hat, 0, 0);
  auto outer = hat;
  // The first block has to follow the hat, which has no body; each later one goes into the body of
  // the repeat before it. Depth 2 gives the hat, then a repeat holding a repeat holding the wait.
  // With depth 0 the wait follows the hat directly.
  bool first = true;
  for (int i = 0; i < depth; ++i) {
    const auto r = ws.spawn_block(BlockKind::ControlRepeat);
    ws.block_mut(r)->fields["times"] = 2;
    if (first) ws.insert_after(outer, r);
    else ws.insert_into_body(outer, r);
    outer = r;
    first = false;
  }
  const auto w = ws.spawn_block(BlockKind::ControlWait);
  ws.block_mut(w)->fields["secs"] = 1;
  if (first) ws.insert_after(outer, w);
  else ws.insert_into_body(outer, w);
  return ws;
}
}  // namespace

// Every program that saves opens again: one nested deeper than the reader takes ("recursion limit
// exceeded") is refused before anything is written.
TEST(ScratchPageFile, WhatSavesOpensAgainAndWhatWouldNotIsRefusedBeforeWriting) {
  TempDir dir;
  // -1 stands for no depth saved. The checks after the loop ask for a value from 58 to 63, so the
  // exact limit may shift a little, but 64 has to be refused.
  int deepest_saved = -1;
  for (int depth = 55; depth <= 64; ++depth) {
    SCOPED_TRACE(depth);
    Page p;
    p.page.editor.set_workspace(nested_repeats(depth));
    const auto path = dir.path / ("d" + std::to_string(depth) + ".json");
    p.page.save(path);
    if (p.page.file_status == FileStatus::Saved) {
      deepest_saved = depth;
      Page q;
      q.page.load(path);
      EXPECT_EQ(q.page.file_status, FileStatus::Loaded) << q.log.back();
      // The repeats plus the hat and the wait: depth 55 gives 57 blocks.
      EXPECT_EQ(q.page.editor.workspace.blocks().size(), static_cast<std::size_t>(depth) + 2);
    } else {
      EXPECT_EQ(p.page.file_status, FileStatus::SaveFailed);
      EXPECT_FALSE(fs::exists(path)) << "refused before writing";
      ASSERT_TRUE(p.page.file_error);
      EXPECT_NE(p.page.file_error->find("nested too deeply"), std::string::npos) << *p.page.file_error;
    }
  }
  EXPECT_GE(deepest_saved, 58);
  EXPECT_LT(deepest_saved, 64);

  // The block cap: the reader stops at once past it, and the writer refuses what it would refuse.
  const auto flat = [](std::size_t n) {
    std::string t = R"({"version": 2, "stacks": [{"x": 0, "y": 0, "blocks": [{"kind": "event_whenflagclicked"})";
    for (std::size_t i = 1; i < n; ++i) t += R"(, {"kind": "control_wait", "fields": {"secs": 1}})";
    return t + "]}]}";
  };
  {
    std::ofstream(dir.path / "max.json") << flat(document::kMaxBlocks);
    Page p;
    p.page.load(dir.path / "max.json");
    ASSERT_EQ(p.page.file_status, FileStatus::Loaded);
    p.page.save(dir.path / "max-again.json");
    EXPECT_EQ(p.page.file_status, FileStatus::Saved);
    // Exactly kMaxBlocks could still be read and written; this one loose block takes the program
    // past the cap.
    p.page.editor.workspace.add_stack(p.page.editor.workspace.spawn_block(BlockKind::ControlWait), 0, 0);
    p.page.save(dir.path / "over.json");
    EXPECT_EQ(p.page.file_status, FileStatus::SaveFailed);
    EXPECT_FALSE(fs::exists(dir.path / "over.json"));
  }
  std::ofstream(dir.path / "big.json") << flat(document::kMaxBlocks + 1);
  Page p;
  p.page.load(dir.path / "big.json");
  EXPECT_EQ(p.page.file_status, FileStatus::LoadFailed);
  ASSERT_TRUE(p.page.notice);
  EXPECT_NE(p.page.notice->find("more than 10000 blocks"), std::string::npos) << *p.page.notice;
}

TEST(ScratchPageFile, VersionOneLoadsModifiedAndVersionTwoNot) {
  TempDir dir;
  Page p;
  const auto v2 = dir.path / "v2.json";
  p.page.save(v2);
  // The version 1 file is the saved version 2 text with its number changed, so only the version
  // can make the two loads differ.
  std::string v1_text = read_file(v2);
  const auto at = v1_text.find("\"version\": 2");
  ASSERT_NE(at, std::string::npos);
  // The text searched for is 12 characters long, counting both quotes, the colon and the space. It
  // depends on the writer putting exactly one space after the colon.
  v1_text.replace(at, 12, "\"version\": 1");
  const auto v1 = dir.path / "v1.json";
  std::ofstream(v1) << v1_text;

  p.page.load(v1);
  EXPECT_EQ(p.page.file_status, FileStatus::Loaded);
  EXPECT_TRUE(p.page.modified);
  EXPECT_EQ(p.page.file_path, v1);
  p.page.load(v2);
  EXPECT_FALSE(p.page.modified);
  // load() empties the key, so the next refresh cannot take the new workspace for the one already
  // checked. The direct call keeps this visible, where send() would refresh afterwards.
  EXPECT_FALSE(p.page.preflight_key);
  EXPECT_EQ(p.log.back(), "[SCRATCH] script loaded " + v2.string());
}

TEST(ScratchPageFile, AFailedLoadKeepsTheWorkspaceAndShowsTheNotice) {
  TempDir dir;
  Page p;
  p.page.modified = true;
  const auto rev = p.page.editor.workspace.revision();
  const auto bad = dir.path / "broken.json";
  std::ofstream(bad) << "{ not json";
  p.page.load(bad);
  EXPECT_EQ(p.page.file_status, FileStatus::LoadFailed);
  EXPECT_EQ(p.page.editor.workspace.revision(), rev);
  EXPECT_TRUE(p.page.modified);
  EXPECT_FALSE(p.page.file_path);
  ASSERT_TRUE(p.page.notice);
  // rfind with start 0 can only match at the very front, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(p.page.notice->rfind("\"broken.json\" is not a recognizable SCRATCH script: ", 0), 0u) << *p.page.notice;
  EXPECT_GT(p.page.notice->size(), std::string("\"broken.json\" is not a recognizable SCRATCH script: ").size());
  EXPECT_EQ(p.log.back().rfind("[WARN] SCRATCH config parse failed (current workspace kept): ", 0), 0u);

  p.page.load(dir.path / "missing.json");
  EXPECT_EQ(p.log.back().rfind("[WARN] SCRATCH read failed ", 0), 0u);
  p.page.load(dir.path);  // a folder is refused, not read
  EXPECT_EQ(p.page.file_status, FileStatus::LoadFailed);
  p.send(ScratchMessage::CloseNotice{});
  EXPECT_FALSE(p.page.notice);
}

TEST(ScratchPageConfirm, ClearAndLoadAskFirst) {
  Page p;
  p.send(ScratchMessage::Clear{});
  EXPECT_EQ(p.page.confirm, ConfirmKind::Clear);
  p.send(ScratchMessage::ConfirmCancel{});
  EXPECT_FALSE(p.page.confirm);
  EXPECT_FALSE(p.page.editor.workspace.blocks().empty());
  p.send(ScratchMessage::Clear{});
  p.send(ScratchMessage::ConfirmOk{});
  EXPECT_TRUE(p.page.editor.workspace.blocks().empty());
  EXPECT_TRUE(p.page.modified);

  p.page.modified = false;
  p.send(ScratchMessage::Clear{});  // empty: at once, still modified
  EXPECT_FALSE(p.page.confirm);
  EXPECT_TRUE(p.page.modified);

  p.send(ScratchMessage::Load{});
  EXPECT_EQ(p.page.confirm, ConfirmKind::Load);
  EXPECT_FALSE(p.page.dialog_request);
  // What ConfirmOk does depends on the pending kind: for Clear it emptied the workspace, for Load
  // it only asks for the file dialog.
  p.send(ScratchMessage::ConfirmOk{});
  EXPECT_EQ(p.page.dialog_request, FileDialogRequest::Load);
}

TEST(ScratchPageMonitor, LinesAreCappedAndNotRepeated) {
  ScratchPage page;
  page.refresh_monitor();
  EXPECT_EQ(page.monitor.lines.back(), "no node selected");
  page.set_monitor_node(1);
  page.refresh_monitor();
  EXPECT_EQ(page.monitor.lines.back(), "no live feedback");
  page.monitor.feedback = true;
  page.monitor.statusword = 0x0237;
  page.monitor.mode_display = 8;
  page.monitor.mode_known = true;
  page.refresh_monitor();
  // The second refresh finds the same text and adds nothing, so the count is three: no node, no
  // feedback, and this line.
  page.refresh_monitor();
  EXPECT_EQ(page.monitor.lines.back(), "#1 0x0237 OP · M8");
  EXPECT_EQ(page.monitor.lines.size(), 3u);
  page.monitor.report_text = "done";
  page.monitor.statusword = 0x0060;
  page.monitor.mode_display = -1;
  page.refresh_monitor();
  EXPECT_EQ(page.monitor.lines.back(), "#1 0x0060 ? · M-1 · done");
  // Four new status words give four new lines, 3 + 1 + 4 = 8 in all. The cap of five drops the
  // oldest three, which leaves the 0x0060 line in front.
  for (std::uint16_t sw : {0x0008, 0x0040, 0x0021, 0x0023}) {
    page.monitor.statusword = sw;
    page.refresh_monitor();
  }
  ASSERT_EQ(page.monitor.lines.size(), 5u);
  EXPECT_EQ(page.monitor.lines.front(), "#1 0x0060 ? · M-1 · done");
  EXPECT_EQ(page.monitor.lines.back(), "#1 0x0023 SON · M-1 · done");
}

TEST(ScratchPageFade, EndsExactlyAtItsTarget) {
  ScratchPage page;
  EXPECT_FLOAT_EQ(page.fade, 0.15f);
  EXPECT_FALSE(page.fading());
  page.update(ScratchMessage::MonitorHover{true});
  int frames = 0;
  // The limit of 100 frames ends the loop if the fade never settles.
  while (page.fading() && frames < 100) {
    page.update(ScratchMessage::FadeFrame{});
    ++frames;
  }
  EXPECT_LT(frames, 100);
  // Compared exactly and not with FLOAT_EQ: the last step has to land on the target itself and not
  // stop near it.
  EXPECT_EQ(page.fade, 1.0f);
  page.update(ScratchMessage::MonitorHover{false});
  for (frames = 0; page.fading() && frames < 100; ++frames) page.update(ScratchMessage::FadeFrame{});
  EXPECT_EQ(page.fade, 0.15f);
}

TEST(ScratchPagePreflight, EditingAfterAFailedRunClearsTheErrorMark) {
  ScratchPage page;
  page.refresh_preflight({}, std::nullopt, {});
  page.interpreter.error_block = 1;
  page.interpreter.error_text = "x";
  page.refresh_preflight({}, std::nullopt, {});  // same key: nothing
  EXPECT_TRUE(page.interpreter.error_block);
  // Spawning is enough to change the key; the block need not belong to a stack.
  page.editor.workspace.spawn_block(BlockKind::MotionStart);
  page.refresh_preflight({}, std::nullopt, {});
  EXPECT_FALSE(page.interpreter.error_block);
  EXPECT_FALSE(page.interpreter.error_text);
  // No ids give the start value itself. For one id the xor comes before the multiplication, in
  // unsigned 64-bit arithmetic that wraps around; the other order would give a different value.
  EXPECT_EQ(hash_node_ids({}), 0x14650fb0739d0383ull);
  const std::uint8_t one[] = {1};
  EXPECT_EQ(hash_node_ids(one), (0x14650fb0739d0383ull ^ 1) * 0x100000001b3ull);
}

TEST(ScratchPageCanvas, ClicksMarkModifiedAndRightClicksDoNot) {
  Page p;
  p.send(ScratchMessage::CanvasPressed{editor::MouseButton::Right, 900, 500, 600});
  EXPECT_FALSE(p.page.modified);
  p.send(ScratchMessage::CanvasPressed{editor::MouseButton::Left, 900, 500, 600});
  p.send(ScratchMessage::CanvasReleased{editor::MouseButton::Left, 900, 500, 600});
  EXPECT_TRUE(p.page.modified) << "a plain click on empty canvas counts";
  EXPECT_FLOAT_EQ(p.page.editor.canvas_height, 600);
  // Ctrl from the last key event makes the wheel zoom.
  p.send(ScratchMessage::Key{ScratchMessage::Key::Kind::ModifiersChanged, {}, {}, {true, false, false}});
  // The wheel message carries no modifier keys of its own, so the page has to remember them. A
  // turn of 120 takes the zoom to 1.1.
  p.send(ScratchMessage::CanvasWheel{500, 300, 0, 120, 600});
  EXPECT_FLOAT_EQ(p.page.editor.zoom, 1.1f);
}
