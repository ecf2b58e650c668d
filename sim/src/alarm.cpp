#include "sim/alarm.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace sim {

bool Alarm::sleep_until(std::uint32_t mark, std::chrono::steady_clock::time_point deadline) {
  static_assert(std::chrono::steady_clock::is_steady);  // CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET counts in
  timespec at{};
  const timespec* until = nullptr;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    at.tv_sec = ns <= 0 ? 0 : static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = ns <= 0 ? 0 : static_cast<long>(ns % 1'000'000'000);
    until = &at;
  }
  // Returns at once when the word moved on since `mark`; EINTR and time-outs alike end the sleep.
  const long r = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, mark, until,
                           nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == -1 && errno == ETIMEDOUT;
}

void Alarm::ring() {
  word_.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace sim
