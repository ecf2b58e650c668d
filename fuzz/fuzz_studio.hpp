#pragma once
// The studio's logic behind the recording link, on a clock of the fuzzer's own.

#include <chrono>
#include <memory>
#include <sstream>

#include "app.hpp"
#include "fake_bus_link.hpp"

namespace fuzz {

struct Studio {
  App app;
  std::shared_ptr<FakeBusLink> link = std::make_shared<FakeBusLink>();
  std::ostringstream diagnostics;
  Instant now = Instant{} + std::chrono::hours(1);
  Studio() {
    app.conn.link = link;
    app.shell.diagnostics = &diagnostics;
    app.clock = [this] { return now; };
  }
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;
};

}  // namespace fuzz
