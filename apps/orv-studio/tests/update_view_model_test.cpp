/*
 * Checks how an update state becomes the elements, texts and button messages shown to the user.
 * Tests start from the fixture's state, a portable install of 0.1.2 with release 0.2.0 on offer,
 * alter the fields under test and compare what the view functions return. The functions take only
 * the state, while the language comes from the shared locale, so the expected English texts hold
 * only while that locale is "en".
 */
#include "update/update_view_model.hpp"

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

namespace {

using update::Bar;
using update::Button;
using update::Buttons;
using update::Line;
using update::LineKind;
using update::Tone;
using update::UpdateStatus;

// GoogleTest builds a new fixture object for each test, so changes to `s` do not carry over from
// one test to the next.
struct UpdateViewModel : ::testing::Test {
  void SetUp() override {
    i18n::set_locale("en");
    s.current_version = "0.1.2";
    s.install = update::InstallInfo{"/opt/orv/orv-studio", "/opt/orv", update::InstallLayout::Portable};
    s.available = update::AppRelease{};
    s.available->version = "0.2.0";
  }
  // The locale outlives the fixture object, and the settings test leaves it on zh-CN, so it has to
  // be put back for whatever runs next.
  void TearDown() override { i18n::set_locale("en"); }
  update::UpdateState s;
};

TEST_F(UpdateViewModel, OfferShowsSizeChangelogAndBothActions) {
  s.status = UpdateStatus::Available;
  s.available->changelog = "Faster scope";
  // A megabyte here is 1024 * 1024 bytes: 1572864 / 1048576 = 1.5. Zero counts as a known size and
  // is printed, while an unknown size gives an empty line that keeps its place, so the changelog
  // stays at index 2.
  const std::pair<std::optional<std::uint64_t>, const char*> sizes[] = {
      {1572864, "Download size: 1.5 MB"}, {0, "Download size: 0.0 MB"}, {std::nullopt, ""}};
  for (auto [size, want] : sizes) {
    s.available->size = size;
    const auto b = update::view_body(s);
    // This has to be an ASSERT: with fewer elements the indexing below would run past the end.
    ASSERT_EQ(b.elements.size(), 4u);
    EXPECT_EQ(b.elements[0], update::Element(Line{LineKind::Header, "New version 0.2.0 is available", Tone::Primary}));
    EXPECT_EQ(std::get<Line>(b.elements[1]).text, want);
    EXPECT_EQ(std::get<Line>(b.elements[2]).text, "Faster scope");
    EXPECT_EQ(b.elements[3], update::Element(Buttons{Button::Download, Button::Skip}));
  }
}

TEST_F(UpdateViewModel, SystemPackageOffersRetryInsteadOfDownload) {
  s.status = UpdateStatus::Available;
  // Unknown install information must be treated like a directory that cannot be written: neither
  // case may offer Download.
  for (auto install : {std::optional<update::InstallInfo>{},
                       std::optional<update::InstallInfo>{{"/usr/bin/orv-studio", "/usr/bin",
                                                           update::InstallLayout::NotWritable}}}) {
    s.install = install;
    const auto b = update::view_body(s);
    ASSERT_EQ(b.elements.size(), 3u);
    EXPECT_EQ(b.elements[1],
              update::Element(Line{LineKind::Detail,
                                   "This is a system-package install. Please update with your package manager.",
                                   Tone::Warning}));
    EXPECT_EQ(b.elements[2], update::Element(Buttons{Button::Retry}));
  }
}

TEST_F(UpdateViewModel, DownloadProgressBarAndText) {
  s.status = UpdateStatus::Downloading;
  using P = std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;
  struct Case {
    P progress;
    float bar;
    const char* text;
  };
  // The pair holds bytes received and the total. 1500 / 1000 would be 1.5, so the bar is capped at
  // 1.0 while the text keeps the raw numbers. A total of 0 is handled like an unknown one, which
  // avoids a division by zero and leaves the bar empty.
  const Case cases[] = {
      {P{{1500, 1000}}, 1.0f, "1500 / 1000 bytes"},
      {P{{250, 1000}}, 0.25f, "250 / 1000 bytes"},
      {P{{700, 0}}, 0.0f, "700 bytes downloaded"},
      {P{{700, std::nullopt}}, 0.0f, "700 bytes downloaded"},
      {std::nullopt, 0.0f, "0 bytes downloaded"},
  };
  for (const auto& c : cases) {
    s.progress = c.progress;
    const auto b = update::view_body(s);
    EXPECT_EQ(b.spacing, 6);
    ASSERT_EQ(b.elements.size(), 3u);
    EXPECT_EQ(std::get<Line>(b.elements[0]).text, "Downloading update…");
    EXPECT_EQ(b.elements[1], update::Element(Bar{c.bar}));
    EXPECT_EQ(std::get<Line>(b.elements[2]).text, c.text);
  }
}

TEST_F(UpdateViewModel, EveryStatusHasItsBody) {
  s.staged = update::StagedRelease{"0.2.0", "/d", "/d/orv-studio", {}, {}};
  struct Case {
    UpdateStatus status;
    std::vector<update::Element> want;
  };
  // The test supplies no failure reason, so the Failed row expects a detail line with empty text,
  // not a missing line.
  const Case cases[] = {
      {UpdateStatus::Idle, {Line{LineKind::Body, "Check for a newer version of ORV Studio.", Tone::Secondary},
                            Buttons{Button::Check}}},
      {UpdateStatus::Checking, {Line{LineKind::Body, "Checking for updates…", Tone::Secondary}}},
      {UpdateStatus::UpToDate, {Line{LineKind::Body, "You are on the latest version (0.1.2).", Tone::Success},
                                Buttons{Button::Check}}},
      {UpdateStatus::Staged, {Line{LineKind::Body, "Version 0.2.0 is ready. Restart to finish updating.", Tone::Success},
                              Buttons{Button::InstallNow}}},
      {UpdateStatus::Applying, {Line{LineKind::Body, "Applying update and restarting…", Tone::Secondary}}},
      {UpdateStatus::Failed, {Line{LineKind::Body, "Update failed", Tone::Danger}, Line{LineKind::Detail, "", Tone::Danger},
                              Buttons{Button::Retry}}},
  };
  for (const auto& c : cases) {
    s.status = c.status;
    EXPECT_EQ(update::view_body(s).elements, c.want) << static_cast<int>(c.status);
  }
  s.status = UpdateStatus::Available;
  // Available without a release falls back to the idle sentence alone, without the Check button
  // that the Idle row has.
  s.available.reset();
  const std::vector<update::Element> idle{Line{LineKind::Body, "Check for a newer version of ORV Studio.", Tone::Secondary}};
  EXPECT_EQ(update::view_body(s).elements, idle);
  // Retry starts over with a check; it does not resume a download or an installation.
  EXPECT_EQ(update::button_message(Button::Retry), update::UpdateMessage(update::UpdateMessage::Check{}));
  EXPECT_EQ(update::button_message(Button::InstallNow), update::UpdateMessage(update::UpdateMessage::Install{}));
}

TEST_F(UpdateViewModel, SettingsSectionShowsSkippedAndAFailedLastApply) {
  auto sec = update::view_settings_section(s);
  EXPECT_EQ(sec.current, "Current version: 0.1.2");
  EXPECT_EQ(sec.skipped, std::nullopt);
  EXPECT_EQ(sec.last_failed, std::nullopt);

  s.skipped_version = "0.3.0";
  s.last_apply = update::LastApply{"0.2.0", true, std::nullopt, "unix:1"};
  sec = update::view_settings_section(s);
  EXPECT_EQ(sec.skipped, "Skipped version: 0.3.0");
  EXPECT_EQ(sec.last_failed, std::nullopt) << "a successful installation shows nothing";

  // The stored error is appended as it is, whatever its language; only the text before it is
  // translated.
  s.last_apply = update::LastApply{"0.2.0", false, "落位文件失败: a -> b", "unix:1"};
  EXPECT_EQ(update::view_settings_section(s).last_failed, "Last update to 0.2.0 failed: 落位文件失败: a -> b");
  // A failure without a reason is still reported, so the text ends after the colon and space.
  s.last_apply->error.reset();
  EXPECT_EQ(update::view_settings_section(s).last_failed, "Last update to 0.2.0 failed: ");

  i18n::set_locale("zh-CN");
  // `sec` was built under the English locale, which makes it the reference for the comparison.
  EXPECT_NE(update::view_settings_section(s).current, sec.current) << "texts follow the language";
}

}  // namespace
