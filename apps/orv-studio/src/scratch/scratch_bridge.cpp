// Block-program bridge and graph-engine entry points that the dispatch calls. The bridge fills them.

#include "app.hpp"
#include "scratch/interp/interpreter.hpp"

// The bridge applies the engine's events (streaming flags, counts, errors, the SYNC rule).
void App::drain_engine_events() {}
void App::stop_engine(bool smooth) { engine.send(graph_engine::EngineCommand::Stop{smooth}); }
// The bridge runs one interpreter step with the drives' feedback and executes its actions.
void App::step_scratch() {}
// The bridge re-configures the set-point RPDOs still pending.
void App::retry_scratch_setpoints() {}
// The bridge stops the running program, logs "[SCRATCH] 运行中止: {}" and stops the engine.
void App::abort_scratch_run(std::string_view) {}
// The bridge hands the page's preflight the known node ids and the dictionary.
void App::sync_scratch_preflight_nodes() {}
// The bridge carries out the page's actions in order.
void App::execute_scratch_actions(std::vector<scratch::interp::ScratchAction>) {}
// The bridge copies the pending set-point objects into the page's per-node map.
void App::refresh_scratch_setpoints() {}
// The bridge shows the page's save or load outcome on the status line.
void App::report_scratch_file_result() {}
