/*
 * Checks the CiA 402 helpers as pure functions, with no app or link: statuswords decoded into
 * drive states, and commands turned into controlwords and a label.
 */
#include "drive/cia402.hpp"

#include <gtest/gtest.h>

using drive::Cia402State;

TEST(Cia402Decode, StatuswordTable) {
  struct Case {
    std::uint16_t sw;
    Cia402State want;
  };
  // Bit 5 separates 0x0237 (enabled) from 0x0217 (quick stop) but must not hide a fault, so 0x0218
  // and 0x0238 decode alike.
  const Case cases[] = {
      {0x0000, Cia402State::NotReadyToSwitchOn},
      {0x0260, Cia402State::SwitchOnDisabled},  // bit 5 is free in switch on disabled
      {0x0250, Cia402State::SwitchOnDisabled},
      {0x0270, Cia402State::SwitchOnDisabled},
      {0x0221, Cia402State::ReadyToSwitchOn},
      {0x0223, Cia402State::SwitchedOn},
      {0x0237, Cia402State::OperationEnabled},
      {0x0217, Cia402State::QuickStopActive},
      {0x001F, Cia402State::FaultReactionActive},
      {0x0218, Cia402State::Fault},
      {0x0238, Cia402State::Fault},  // a faulted drive reporting bit 5
      {0x0028, Cia402State::Fault},
      {0x0061, Cia402State::Unknown},
      {0x0001, Cia402State::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(drive::decode_statusword(c.sw), c.want) << std::hex << c.sw;
  // Breaks the build if decoding stops being constexpr; 0x0027 lacks bits 4 and 9 of 0x0237 yet
  // still means enabled.
  static_assert(drive::decode_statusword(0x0027) == Cia402State::OperationEnabled);
}

TEST(Cia402Command, Controlwords) {
  EXPECT_EQ(drive::controlword(drive::Cia402Command::Shutdown), 0x0006);
  // The bare word, without halt bit 8; the panel's Enable Op goes out as 0x010F.
  EXPECT_EQ(drive::controlword(drive::Cia402Command::EnableOperation), 0x000F);
  EXPECT_EQ(drive::controlword(drive::Cia402Command::FaultReset), 0x0080);
  EXPECT_EQ(drive::display_name(drive::Cia402Command::DisableOperation), "Disable Op");
}
