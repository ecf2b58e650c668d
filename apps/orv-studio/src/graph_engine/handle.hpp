#pragma once
// The application's handle on the "graph-engine" thread: commands go in through an unbounded
// channel, events come back through a mutex-guarded list taken whole on the engine tick.
//
//   auto engine = graph_engine::spawn(link, link_up, tx_fifo_level);
//   engine.send(graph_engine::EngineCommand::Start{});
//   for (auto& e : engine.take_events()) ...
//
// Copies share one channel; the thread ends once the last copy is gone (or on Shutdown). The
// channel stays in handle.cpp, so that holding a handle does not pull in the engine's runtime.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graph_engine/engine_link.hpp"
#include "graph_engine/tx_fifo_report.hpp"

namespace graph_engine {

class GraphEngineHandle {
 public:
  /// The channel's sending end (defined in handle.cpp).
  struct Sender;

  /// A handle that reaches no engine: commands are dropped, the list stays empty unless pushed to.
  GraphEngineHandle() = default;
  GraphEngineHandle(std::shared_ptr<const Sender> sender, std::shared_ptr<EventList> events)
      : sender_(std::move(sender)), events_(std::move(events)) {}

  /// Enqueues `command` without blocking; dropped silently once the engine has ended.
  void send(EngineCommand command) const;
  /// Every event the engine emitted since the last call, oldest first.
  std::vector<EngineEvent> take_events() const { return events_->take(); }
  /// The engine's event list (tests push events here).
  const std::shared_ptr<EventList>& events() const { return events_; }

 private:
  std::shared_ptr<const Sender> sender_;
  std::shared_ptr<EventList> events_ = std::make_shared<EventList>();
};

/// Starts the detached thread "graph-engine" and returns its handle. Stops the program with
/// "failed to spawn graph-engine thread" when no thread starts.
GraphEngineHandle spawn(std::shared_ptr<EngineLink> link, std::shared_ptr<std::atomic<bool>> link_up,
                        std::shared_ptr<TxFifoReport> tx_fifo_level);

}  // namespace graph_engine
