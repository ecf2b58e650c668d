#pragma once
// A handle with the receiving end of its channel, for an engine the caller runs (or a test reads).

#include <utility>

#include "graph_engine/engine.hpp"
#include "graph_engine/handle.hpp"

namespace graph_engine {

/// A handle with its channel's receiving end, for an engine the caller runs (or a test reads).
std::pair<GraphEngineHandle, CommandReceiver> channel();

/// The thread's body: builds the engine on the receiving end and the shared parts, and runs it.
void thread_main(CommandReceiver commands, EngineShared shared);

}  // namespace graph_engine
