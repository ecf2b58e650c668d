/*
 * Pins the numeric tags of the action and event variants, the text form of a UUID and the sharing
 * of one event list between copies of a sink. Both tag tests build one value per alternative in
 * the expected order and compare its tag with its array position. The sink test has two threads
 * push through different copies at once, then drains the list after both have been joined.
 */
#include "orv_maintain/model/actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

using namespace orv_maintain::model;

TEST(ActionTag, FollowsTheFixedOrder) {
  const Action actions[] = {Action::Connect{"can0", 500}, Action::Disconnect{}, Action::RescanFirmware{},
                            Action::FetchRemote{},        Action::Update{1},    Action::UpdateFile{1, "a.zip"},
                            Action::WriteSetting{1, 0, 5}, Action::SaveSettings{1}, Action::Jump{1},
                            Action::FlashLed{1},          Action::Refresh{},    Action::RemoveDevice{1},
                            Action::Shutdown{}};
  // Connect has to be 0, Update 4 and Shutdown 12; an alternative inserted in the middle shifts
  // the later tags and fails here.
  for (std::size_t i = 0; i < std::size(actions); ++i) EXPECT_EQ(actions[i].tag(), i);
}

TEST(EventTag, FollowsTheFixedOrder) {
  const Event events[] = {Event::Connected{"gateway"}, Event::Disconnected{}, Event::Error{"e"},
                          Event::Notice{"n"},           Event::DeviceAdded{}, Event::DeviceUpdated{},
                          Event::DeviceRemoved{1, "manual"}, Event::DeviceProgress{}, Event::UpdateFinished{true, 1, {}},
                          Event::RefreshDone{1, 0},     Event::FirmwareStatus{0, "/x"}, Event::Log{"l"}};
  for (std::size_t i = 0; i < std::size(events); ++i) EXPECT_EQ(events[i].tag(), i);
}

TEST(UuidText, IsEightUpperCaseHexDigits) {
  EXPECT_EQ(uuid_text(0x12AB), "0x000012AB");
  EXPECT_EQ(uuid_text(0xDEADBEEF), "0xDEADBEEF");
}

TEST(EventSink, CopiesShareOneListDrainedInPushOrder) {
  EventSink sink;
  const EventSink copy = sink;
  std::thread a([copy] {
    for (int i = 0; i < 1000; ++i) copy.push(Event::Log{fmt::format("a{}", i)});
  });
  std::thread b([sink] {
    for (int i = 0; i < 1000; ++i) sink.push(Event::Log{fmt::format("b{}", i)});
  });
  a.join();
  b.join();
  auto all = sink.drain();
  ASSERT_EQ(all.size(), 2000u);
  // Each producer's events keep their relative order.
  int next_a = 0, next_b = 0;
  // How the two threads interleave is open, so each letter has its own counter.
  for (auto& e : all) {
    const auto& t = e.get_if<Event::Log>()->text;
    if (t[0] == 'a') EXPECT_EQ(t, fmt::format("a{}", next_a++));
    else EXPECT_EQ(t, fmt::format("b{}", next_b++));
  }
  // The drain through `sink` emptied the list that `copy` sees too.
  EXPECT_TRUE(copy.drain().empty());
}
