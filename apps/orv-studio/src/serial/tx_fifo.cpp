/*
 * Levels build up in a window that sample closes into the history and the displayed figures, and
 * the chart turns that history into bars.
 */
#include "serial/tx_fifo.hpp"

#include <algorithm>
#include <utility>

namespace serial {

void TxFifoStats::record(std::uint16_t level, Instant now) {
  if (!window_start) window_start = now;
  if (window) {
    window->count += 1;
    window->sum += level;
    window->min = std::min(window->min, level);
    window->max = std::max(window->max, level);
  } else {
    window = Window{1, level, level, level};
  }
  peak = std::max(peak, level);
  if (level >= kCapacity) ++full_reports;
}

void TxFifoStats::sample(Instant now) {
  // Late calls stretch the window, as the next one starts at now.
  if (!window_start || now - *window_start < interval) return;
  if (auto w = std::exchange(window, std::nullopt)) {
    history.push_back(w->max);
    while (history.size() > kHistory) history.pop_front();
    display = Display{static_cast<float>(static_cast<double>(w->sum) / static_cast<double>(w->count)), w->min, w->max};
  }
  window_start = now;
}

std::vector<ChartRect> tx_fifo_chart(const std::deque<std::uint16_t>& history, float width, float height) {
  std::vector<ChartRect> bars;
  if (history.empty()) return bars;
  const auto top = *std::max_element(history.begin(), history.end());
  const float scale = top <= 1 ? 1.0f : static_cast<float>(top);
  const float slot = width / static_cast<float>(TxFifoStats::kHistory);
  const float bar_w = std::max(slot - 1.0f, 1.0f);
  const std::size_t n = history.size();
  // Right-aligns a short history: 3 values at width 120 start in slot 57, giving x = 114, 116 and
  // 118.
  const std::size_t first = n <= TxFifoStats::kHistory ? TxFifoStats::kHistory - n : 0;
  bars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The floor keeps a level of 0 visible as a one-pixel bar.
    const float h = std::max(static_cast<float>(history[i]) / scale * height, 1.0f);
    bars.push_back({static_cast<float>(first + i) * slot, height - h, bar_w, h});
  }
  return bars;
}

}  // namespace serial
