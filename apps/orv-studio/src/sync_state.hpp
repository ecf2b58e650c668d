#pragma once
// SYNC in App and the set-point stream it paces: the period wanted, applied and acknowledged by
// the gateway, the graph engine that streams, and the gateway's TX-FIFO as the stream fills it.

#include <cstdint>
#include <memory>
#include <vector>

#include "connection.hpp"
#include "graph_engine/handle.hpp"
#include <set>

#include "graph_engine/tx_fifo_report.hpp"
#include "serial/tx_fifo.hpp"

/// No operator==: the engine handle and the shared FIFO report are services, not values.
struct SyncState {
  std::uint32_t period_us = 1000;
  std::uint32_t applied_us = 0;
  /// RPDO frames went out while no SYNC ran: a synchronous RPDO holds them until the next one.
  bool frames_unsynced = false;
  SyncPeriodState gateway;  ///< what the gateway acknowledged of the SYNC period, and what it has yet to
  bool engine_streaming = false;
  /// A stop was sent to the streaming engine and its Stopped has not come yet: a stream started
  /// meanwhile must start the engine again, and keeps its axis past that Stopped.
  bool engine_stop_sent = false;
  std::set<std::uint8_t> axes_since_stop;
  std::string engine_port;  ///< the port the engine's streams go to: its frames are logged there
  graph_engine::GraphEngineHandle engine;  ///< default: reaches no engine (App::create spawns it)
  std::vector<graph_engine::EngineEvent> held_events;  ///< taken early for their sends, handled at the next drain
  std::shared_ptr<graph_engine::TxFifoReport> tx_fifo_level = std::make_shared<graph_engine::TxFifoReport>();
  std::uint16_t tx_fifo_last = 0;
  serial::TxFifoStats tx_fifo_stats;
};
