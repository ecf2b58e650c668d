/*
 * Connects the application's handle to the engine thread through an unbounded command channel and
 * a shared event list. spawn() makes both, moves the receiving end into a detached thread and
 * returns the handle with the sending end. Commands then travel through send(), events come back
 * through the list, and nothing joins the thread.
 */
#include "graph_engine/handle.hpp"

#include "graph_engine/engine_channel.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace graph_engine {

struct GraphEngineHandle::Sender {
  CommandSender tx;
};

void GraphEngineHandle::send(EngineCommand command) const {
  // A default-constructed handle has no sender, so the command is dropped here.
  if (sender_) sender_->tx.send(std::move(command));
}

std::pair<GraphEngineHandle, CommandReceiver> channel() {
  auto [tx, rx] = orv_maintain::async::unbounded_channel<EngineCommand>();
  return {GraphEngineHandle(std::make_shared<const GraphEngineHandle::Sender>(std::move(tx)), std::make_shared<EventList>()), std::move(rx)};
}

void thread_main(CommandReceiver commands, EngineShared shared) {
  GraphEngine engine(std::move(shared), Clock::now());
  engine.run(std::move(commands));
}

GraphEngineHandle spawn(std::shared_ptr<EngineLink> link, std::shared_ptr<std::atomic<bool>> link_up,
                        std::shared_ptr<TxFifoReport> tx_fifo_level) {
  auto [handle, rx] = channel();
  // Shares the handle's own list, so take_events() sees what the engine emits.
  EngineShared shared{std::move(link), std::move(link_up), std::move(tx_fifo_level), handle.events()};
  try {
    std::thread([rx = std::move(rx), shared = std::move(shared)]() mutable {
      // Linux accepts at most 15 characters for a thread name; a longer one would not be set.
      pthread_setname_np(pthread_self(), "graph-engine");
      thread_main(std::move(rx), std::move(shared));
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn graph-engine thread\n");
    std::abort();
  }
  return handle;
}

}  // namespace graph_engine
