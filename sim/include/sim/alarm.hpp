#pragma once
// A thread's sleep until a time, which other threads may end sooner. A futex word in place of a
// condition variable: the sleeper leaves its lock before it sleeps and takes it back plainly, so a
// wake-up costs one system call (a condition variable takes its mutex back marked as contended,
// and the next unlock costs a second). Linux only, as the pseudo-terminals are.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sim {

class Alarm {
 public:
  /// Read before the sleeper leaves the lock that guards what a ring() announces.
  std::uint32_t mark() const { return word_.load(std::memory_order_acquire); }
  /// Sleeps until `deadline` (max(): no limit), until a ring() after `mark` was read (at once if
  /// one came already) or for no reason at all: the caller looks at its state again either way.
  /// True when it ended because the deadline had passed.
  bool sleep_until(std::uint32_t mark, std::chrono::steady_clock::time_point deadline);
  /// Ends the sleep of every thread whose mark came before it.
  void ring();

 private:
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace sim
