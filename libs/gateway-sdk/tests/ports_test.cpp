/*
 * Covers finding a gateway's serial port and opening it. The list tests put a fixed provider in
 * place of the system's, then look ports up by serial number and name, and add simulated gateways
 * through links in a temporary folder. The open tests run against a simulated gateway on a
 * pseudo-terminal and check line settings, error texts and that a port has one holder at a time.
 * The provider, the environment and the locale are shared by the whole process, so the order of
 * set-up matters.
 */
#include "canopen_gateway_sdk/ports.hpp"

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sim/gateway_sim.hpp>

#include "canopen_gateway_sdk/client.hpp"
#include "orv_common/i18n.hpp"

namespace sdk = canopen_gateway_sdk;
using sdk::PortInfo;

namespace {

// Builds a USB port whose vendor and product IDs show up as VID=0483 PID=5740 in the refusal
// texts. Passing nullopt stands for a descriptor the device does not have.
PortInfo usb(std::string name, std::optional<std::string> serial, std::optional<std::string> product = "CANopen GW") {
  return PortInfo{std::move(name), std::move(serial), "ORV", std::move(product), 0x0483, 0x5740, true};
}

class PortListTest : public ::testing::Test {
 protected:
  // The provider is global, so TearDown takes the fixed list out again before other tests run.
  void SetUp() override { sdk::set_port_provider(provider); }
  void TearDown() override { sdk::set_port_provider(nullptr); }
  std::shared_ptr<sdk::FixedPortProvider> provider = std::make_shared<sdk::FixedPortProvider>();
};

}  // namespace

// "GW241200010A09" splits into the body "GW24120001" and the check "0A09". Changing either part
// alone must make the number fail.
TEST(CheckSerialNumber, LastFourCharactersAreTheCrcOfTheRest) {
  struct Case {
    const char* serial;
    bool ok;
  };
  const Case cases[] = {
      {"GW241200010A09", true},
      {"  GW241200010A09\t", true},   // trimmed first
      {"GW241200010a09", false},      // upper-case hexadecimal only
      {"GW241200020A09", false},      // body changed
      {"GW241200010A08", false},      // check changed
      {"0A09", false},                // nothing to check
      {"", false},
      {"GW24120001 0A09", false},     // the blank belongs to the body
      {"GW24120001ZZZZ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk::check_serial_number(c.serial), c.ok) << '"' << c.serial << '"';
}

TEST(CheckPort, GivesTheFirstFailingReason) {
  struct Case {
    PortInfo port;
    // No value means the port is accepted. The first row has no serial number either, yet it is
    // reported as not being USB, because that test comes first.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {PortInfo{"/dev/ttyS0"}, "非 USB 端口 (/dev/ttyS0) 不在白名单内"},
      {usb("/dev/ttyUSB0", std::nullopt, "FT232R USB UART"), "USB 设备无序列号 (VID=0483 PID=5740 FT232R USB UART)"},
      {usb("/dev/ttyUSB1", std::nullopt, std::nullopt), "USB 设备无序列号 (VID=0483 PID=5740 )"},
      {usb("/dev/ttyACM0", "A1B2C3"), "序列号 \"A1B2C3\" 未通过 CRC16 校验 (VID=0483 PID=5740 CANopen GW)"},
      {usb("/dev/ttyACM1", " GW241200010A09 "), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk::check_port(c.port), c.reason) << c.port.name;
}

TEST_F(PortListTest, LooksPortsUpBySerialNumberAndName) {
  // Two ports carry the same serial number on purpose: the lookup must return the earlier one in
  // the list, ttyACM1.
  provider->set({PortInfo{"/dev/ttyS0"}, usb("/dev/ttyACM0", std::nullopt), usb("/dev/ttyACM1", "GW241200010A09"),
                 usb("/dev/ttyACM2", "GW241200010A09")});
  EXPECT_EQ(sdk::list_ports().size(), 4u);
  EXPECT_EQ(sdk::find_port_by_usb_serial("  GW241200010A09\n"), "/dev/ttyACM1");
  // The body without its four check characters is not a match.
  EXPECT_EQ(sdk::find_port_by_usb_serial("GW24120001"), std::nullopt);
  EXPECT_EQ(sdk::usb_serial_of_port("/dev/ttyACM1"), "GW241200010A09");
  EXPECT_EQ(sdk::usb_serial_of_port("/dev/ttyACM0"), std::nullopt);
  EXPECT_EQ(sdk::usb_serial_of_port("/dev/ttyS0"), std::nullopt);
  EXPECT_EQ(sdk::usb_serial_of_port("/dev/ttyACM"), std::nullopt);  // exact names only
  // The gateway came back under another name.
  provider->set({usb("/dev/ttyACM3", "GW241200010A09")});
  // The lookup has to ask the provider again each time; a remembered answer would still name
  // ttyACM1.
  EXPECT_EQ(sdk::find_port_by_usb_serial("GW241200010A09"), "/dev/ttyACM3");
}

TEST_F(PortListTest, SimulatedGatewaysAreListedOnlyUnderTheDevelopersOptIn) {
  char tmpl[] = "/tmp/orv-ports-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  const std::filesystem::path run = ::mkdtemp(tmpl);
  // Sets a variable, or unsets it for a null value, and restores the former state when the scope
  // ends, also when an ASSERT leaves the test early.
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const char* v) : name(std::move(n)) {
      // Copied into a string because the setenv below may invalidate the pointer from getenv.
      if (const char* o = std::getenv(name.c_str())) old = o;
      v ? ::setenv(name.c_str(), v, 1) : ::unsetenv(name.c_str());
    }
    ~Env() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
  };
  // Must come before the folder is asked for, as its path is derived from this variable.
  const Env runtime("XDG_RUNTIME_DIR", run.c_str());
  const auto folder = std::filesystem::path(*sdk::simulated_gateway_folder());
  EXPECT_EQ(folder, run / "orv-sim-gateways");
  std::filesystem::create_directory(folder);
  // Link names are a process ID, a dash and the serial number. The test's own ID is certain to
  // belong to a running process.
  const std::string me = std::to_string(::getpid());
  std::filesystem::create_symlink("/dev/null", folder / (me + "-GW241200010A09"));  // a simulator running
  std::filesystem::create_symlink("/dev/null", folder / (me + "-GW241200010A08"));  // its CRC does not fit
  std::filesystem::create_symlink(run / "gone", folder / (me + "-GW241200020A09"));  // its port is gone
  // Linux never hands out a process ID this large. The different target would make a wrongly
  // listed entry visible.
  std::filesystem::create_symlink("/dev/zero", folder / "999999999-GW241200010A09");  // its simulator is gone
  provider->set({PortInfo{"/dev/ttyS0"}});

  {
    const Env all("CIA402_DEV_ALL_PORTS", nullptr);
    EXPECT_EQ(sdk::list_ports().size(), 1u);
    EXPECT_EQ(sdk::usb_serial_of_port("/dev/null"), std::nullopt);
  }
  const Env all("CIA402_DEV_ALL_PORTS", "1");
  const auto ports = sdk::list_ports();
  // The provider's ttyS0 comes first, then the one link that meets every condition; its port name
  // is the link's target, not the path of the link.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1], (PortInfo{"/dev/null", "GW241200010A09", "ORV Studio", "simulated gateway", 0, 0, true}));
  EXPECT_EQ(sdk::find_port_by_usb_serial("GW241200010A09"), "/dev/null");
  std::filesystem::remove_all(run);
}

TEST(OpenPort, MissingPathGivesThePathAndTheSystemText) {
  auto r = sdk::SerialClient::open_port({"/dev/ttyORV-missing", 115200});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sdk::SdkError::Kind::Io);
  EXPECT_EQ(r.error().display(), "I/O error: Opening serial port /dev/ttyORV-missing failed: No such file or directory");
}

TEST(OpenPort, ASecondOpenOfAHeldPortIsRefusedWithTheHoldersPid) {
  sim::GatewaySim gw;
  auto path = gw.start();
  ASSERT_TRUE(path);
  // The expected refusal is in English. The locale is set before the fork so that the child
  // inherits it.
  i18n::set_locale("en");
  {
    auto first = sdk::SerialClient::open_port({*path});
    ASSERT_TRUE(first) << first.error().display();
    // Another program: a child process that tries the same port while we hold it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto second = sdk::SerialClient::open_port({*path});
      // The child reports through the pipe, because a failed expectation there would not reach the
      // parent's test result.
      const std::string text = second ? std::string("opened") : second.error().display();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // The loop ends when read returns 0, which needs every write end closed. That is why the
    // parent closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    // Evaluated in the parent, so the PID is that of the holder and not of the child that was
    // refused.
    EXPECT_EQ(got, fmt::format("I/O error: {} is in use by another program (PID {})", *path, ::getpid()));
    // A second link inside this process is refused the same way.
    EXPECT_FALSE(sdk::SerialClient::open_port({*path}));
  }
  // Closing releases the port for the next owner, also after it went through the I/O task.
  {
    auto again = sdk::SerialClient::open_port({*path});
    ASSERT_TRUE(again) << again.error().display();
    asio::io_context io;
    auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*again));
    ASSERT_TRUE(spawned);
    // The port has moved into the link, and the hold on it must have moved along.
    EXPECT_FALSE(sdk::SerialClient::open_port({*path}));
    // Closing before run() lets the link's task finish, so that run() returns instead of serving
    // an open port.
    spawned->first.close();
    io.run();
  }
  EXPECT_TRUE(sdk::SerialClient::open_port({*path}));
}

TEST(OpenPort, SetsRaw8N1OnAPseudoTerminal) {
  // A pseudo-terminal refuses the modem lines; opening still succeeds.
  sim::GatewaySim gw;
  auto path = gw.start();
  ASSERT_TRUE(path);
  // 115200 has a standard termios constant and 250000 has none, so the speed is read back only for
  // the first.
  for (std::uint32_t baud : {115200u, 250000u}) {
    auto port = sdk::SerialClient::open_port({*path, baud});
    ASSERT_TRUE(port) << baud << ": " << port.error().display();
    termios t{};
    ASSERT_EQ(::tcgetattr(port->fd(), &t), 0);
    // After masking, only CS8 may be left: eight data bits, no parity, one stop bit and no
    // hardware flow control.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    if (baud == 115200) {
      EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    }
  }
}

TEST(UdevPortProvider, ListsOnlyNamedDevices) {
  // Machines without udevd list little or nothing; whatever comes back must be usable.
  for (const auto& p : sdk::udev_port_provider()->list()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(p.name.rfind("/dev/", 0), 0u) << p.name;
    if (!p.is_usb) {
      EXPECT_EQ(p.vendor_id, 0);
      EXPECT_FALSE(p.serial_number);
    }
  }
}
