#pragma once
// The asynchronous primitives of the maintenance library (Asio lacks them): async mutex, unbounded
// channel, FIFO semaphore, cancellation token, join handle and the broadcast bridge.

#include "orv_maintain/async/bridge.hpp"
#include "orv_maintain/async/cancel.hpp"
#include "orv_maintain/async/channel.hpp"
#include "orv_maintain/async/join.hpp"
#include "orv_maintain/async/mutex.hpp"
#include "orv_maintain/async/semaphore.hpp"
