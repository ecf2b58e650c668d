#pragma once
// The application's handle on the "graph-engine" thread: commands go in through an unbounded
// channel, events come back through a mutex-guarded list taken whole on the engine tick.
//
//   auto engine = graph_engine::spawn(link, link_up, tx_fifo_level);
//   engine.send(graph_engine::EngineCommand::Start{});
//   for (auto& e : engine.take_events()) ...
//
// Copies share one channel; the thread ends once the last copy is gone (or on Shutdown).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "graph_engine/engine.hpp"

namespace graph_engine {

class GraphEngineHandle {
 public:
  /// A handle that reaches no engine: commands are dropped, the list stays empty unless pushed to.
  GraphEngineHandle() = default;
  GraphEngineHandle(CommandSender sender, std::shared_ptr<EventList> events)
      : sender_(std::move(sender)), events_(std::move(events)) {}

  /// Enqueues `command` without blocking; dropped silently once the engine has ended.
  void send(EngineCommand command) const {
    if (sender_) sender_->send(std::move(command));
  }
  /// Every event the engine emitted since the last call, oldest first.
  std::vector<EngineEvent> take_events() const { return events_->take(); }
  /// The engine's event list (tests push events here).
  const std::shared_ptr<EventList>& events() const { return events_; }

 private:
  std::optional<CommandSender> sender_;
  std::shared_ptr<EventList> events_ = std::make_shared<EventList>();
};

/// A handle with its channel's receiving end, for an engine the caller runs (or a test reads).
std::pair<GraphEngineHandle, CommandReceiver> channel();

/// The thread's body: builds the engine on the receiving end and the shared parts, and runs it.
void thread_main(CommandReceiver commands, EngineShared shared);

/// Starts the detached thread "graph-engine" and returns its handle. Stops the program with
/// "failed to spawn graph-engine thread" when no thread starts.
GraphEngineHandle spawn(std::shared_ptr<EngineLink> link, std::shared_ptr<std::atomic<bool>> link_up,
                        std::shared_ptr<std::atomic<std::uint16_t>> tx_fifo_level);

}  // namespace graph_engine
