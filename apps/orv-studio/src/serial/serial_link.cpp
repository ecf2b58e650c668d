/*
 * Requests from SerialLink handles cross a queue to one manager coroutine, which opens ports and
 * starts uploads on its own io_context, while sends and close act on the shared client straight
 * from the calling thread. Bus events travel the other way, through a forwarder coroutine into a
 * mutex-guarded list that the caller drains. Shared holds what both sides touch, with separate
 * mutexes for the client, the last SDO time and the upload results. Dropping the last handle
 * closes the queue, which ends the manager loop and then its thread.
 */
#include "serial/serial_link.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "orv_common/i18n.hpp"

namespace serial {

namespace codec = canopen_gateway_sdk_codec;

namespace {
// Gives 0 for an event that is no frame batch and for an empty batch, so push never discards
// either.
std::size_t frames_in(const sdk::Event& e) {
  const auto* f = e.get_if<sdk::Event::CanFrames>();
  return f ? f->frames.size() : 0;
}
}  // namespace

void BusEventList::push(sdk::Event e) {
  std::lock_guard lk(m_);
  frames_ += frames_in(e);
  events_.push_back(std::move(e));
  // With a limit of 8 the target is 6: a third batch of 3 frames makes 9, the first batch goes,
  // and the remaining 6 stay.
  if (frames_ <= max_frames_) return;
  // The oldest batches go first, down to three quarters (one pass now and then, not one a push);
  // a node event or an SDO answer is never pushed out by frames.
  const std::size_t target = max_frames_ / 4 * 3;
  std::size_t keep_from = 0;
  std::vector<sdk::Event> kept;
  kept.reserve(events_.size());
  for (auto& ev : events_) {
    const auto n = frames_in(ev);
    // The position test spares the newest event, so a single batch larger than the whole limit is
    // still queued.
    if (n != 0 && frames_ > target && keep_from + 1 < events_.size()) {
      frames_ -= n;
      dropped_ += n;
    } else {
      kept.push_back(std::move(ev));
    }
    ++keep_from;
  }
  events_ = std::move(kept);
}

std::vector<sdk::Event> BusEventList::take() { return take(false).events; }

BusEventList::Taken BusEventList::take(bool leave_batches) {
  std::lock_guard lk(m_);
  // The exchange leaves events_ empty, so the batches to be left behind can be put back into it
  // below.
  Taken t{std::exchange(events_, {}), 0, std::exchange(dropped_, 0)};
  // Depth is taken before the split, so it also counts the batches that go back into the list.
  t.depth = t.events.size();
  frames_ = 0;
  if (leave_batches) {
    std::vector<sdk::Event> others;
    for (auto& e : t.events) {
      // Rebuilds the frame count that push compares with its limit; it is read before the move,
      // after which e may hold no frames.
      frames_ += frames_in(e);
      (e.is<sdk::Event::CanFrames>() ? events_ : others).push_back(std::move(e));
    }
    t.events = std::move(others);
  }
  return t;
}

// Settles the race between a blocked caller and the manager: one mutex guards both the result and
// the give-up flag, so either the answer is taken or the caller has abandoned it, never both.
class OpenReply {
 public:
  using Result = std::expected<void, std::string>;

  /// Manager side: answers unless the caller has given up; `install` runs only when the answer is
  /// taken, under the same lock as the caller's give-up, so a late link is never installed.
  template <typename F>
  bool answer(Result r, F&& install) {
    std::lock_guard lk(m_);
    if (abandoned_) return false;
    install();
    result_ = std::move(r);
    cv_.notify_all();
    return true;
  }
  bool answer(Result r) {
    return answer(std::move(r), [] {});
  }
  /// The manager ends without answering.
  void drop() {
    std::lock_guard lk(m_);
    dropped_ = true;
    cv_.notify_all();
  }
  /// Caller side.
  Result wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    // The predicate is tested before sleeping, so an answer given before the caller gets here is
    // not lost. A true predicate without a result means drop was called; the caller then gets the
    // timeout text at once instead of after the full limit.
    if (!cv_.wait_for(lk, limit, [&] { return result_.has_value() || dropped_; }) || !result_) {
      abandoned_ = true;
      return std::unexpected(tr("conn.err.open_timeout"));
    }
    return *result_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Result> result_;
  bool abandoned_ = false;
  bool dropped_ = false;
};

// Co-owned by the handle, the manager thread and running uploads, so it outlives the last
// SerialLink until they finish. The options need no lock because they are not written after the
// thread starts.
struct SerialLink::Shared {
  LinkOptions options;
  sdk::AsyncQueue<SerialRequest> requests;
  mutable std::mutex client_m;
  std::optional<sdk::SerialClient> client;
  // The I/O task of the last port opened; only the manager thread touches it.
  std::optional<sdk::TaskHandle> task;
  mutable std::mutex last_m;
  std::optional<Clock::time_point> last_sdo;
  std::mutex uploads_m;
  std::vector<SdoUploadResult> uploads;
};

// Held by every SerialLink copy: when the last goes, the manager's request channel closes.
struct SerialLink::Handle {
  // The manager holds Shared but not Handle; a reference to Handle from its side would keep the
  // count above zero and the queue would never close.
  explicit Handle(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { s->requests.close(); }
  std::shared_ptr<Shared> s;
};

namespace {

void default_notice(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void log_exception(std::exception_ptr e) {
  // Asio passes a null pointer when a coroutine ends normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[serial] task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[serial] task failed\n");
  }
}

// Takes its arguments by value because the task outlives the loop pass that spawned it. Results
// are stored in the order uploads finish, and the lock is taken only after the wait, so it is
// never held across a suspension.
asio::awaitable<void> upload_task(sdk::SerialClient client, SerialRequest::SdoUpload req,
                                  std::shared_ptr<SerialLink::Shared> s) {
  auto r = co_await run_upload(std::move(client), req.node, req.index, req.sub, req.timeout);
  std::lock_guard lk(s->uploads_m);
  s->uploads.push_back(std::move(r));
}

// How long an open waits for the previous port's I/O task to let go of it (the port is opened
// exclusively: the same path again would be refused while the old descriptor lives).
constexpr auto kPreviousPortWait = std::chrono::seconds(2);

// The req reference stays valid across the wait because manager_loop keeps the popped request
// alive until this coroutine ends. A failed open leaves the client slot empty: the old link is
// already closed by then.
asio::awaitable<void> do_open(asio::io_context& io, SerialRequest::Open& req, SerialLink::Shared& s,
                              const std::shared_ptr<BusEventList>& events) {
  std::optional<sdk::SerialClient> old;
  {
    std::lock_guard lk(s.client_m);
    // Emptying the slot first makes sends from other threads do nothing while the port changes
    // over.
    old = std::exchange(s.client, std::nullopt);
  }
  if (old) old->close();
  if (auto previous = std::exchange(s.task, std::nullopt))
    co_await previous->wait(sdk::Clock::now() + kPreviousPortWait);

  auto port = s.options.opener(req.config);
  if (!port) {
    req.reply->answer(std::unexpected(port.error().display()));
    co_return;
  }
  auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
  if (!spawned) {
    req.reply->answer(std::unexpected(spawned.error().display()));
    co_return;
  }
  sdk::SerialClient client = spawned->first;
  // Stored before the answer, so that the next open can wait for this task even if the caller has
  // given up on this one.
  s.task = spawned->second;
  auto rx = client.events();  // before the I/O task gets to run: no event is missed
  // Takes client_m while the reply's mutex is held; taking the two in the opposite order elsewhere
  // could deadlock. A caller that sees success finds the client already in its slot.
  const bool installed = req.reply->answer({}, [&] {
    std::lock_guard lk(s.client_m);
    s.client = client;
  });
  if (!installed) {
    // The caller gave up and reported a failure; a link must not stay open behind it.
    client.close();
    co_return;
  }
  asio::co_spawn(io, forward_events(std::move(rx), events, s.options.notice), log_exception);
}

// An open suspends the loop until it is done, so an upload queued behind it uses the newly
// installed client. Uploads run as tasks of their own and do not hold up later requests.
asio::awaitable<void> manager_loop(asio::io_context& io, std::shared_ptr<SerialLink::Shared> s,
                                   std::shared_ptr<BusEventList> events) {
  for (;;) {
    auto p = co_await s->requests.pop();
    if (p.status != sdk::WaitStatus::Ready) break;
    if (auto* open = std::get_if<SerialRequest::Open>(&p.value->value)) {
      co_await do_open(io, *open, *s, events);
      continue;
    }
    auto& up = std::get<SerialRequest::SdoUpload>(p.value->value);
    std::optional<sdk::SerialClient> client;
    {
      std::lock_guard lk(s->client_m);
      // Copied under the lock because close can empty the slot from another thread; the upload
      // then works with its own copy.
      client = s->client;
    }
    if (!client) {
      std::lock_guard lk(s->uploads_m);
      // Reported as a finished upload, so the requester sees a failure in the results rather than
      // waiting for nothing.
      s->uploads.push_back({std::unexpected(UploadError::not_open()), up.index, up.node, up.sub});
      continue;
    }
    asio::co_spawn(io, upload_task(*client, up, s), log_exception);
  }
  std::optional<sdk::SerialClient> last;
  {
    std::lock_guard lk(s->client_m);
    // Reached once the queue is closed; a link still open at that point is closed here before the
    // runtime stops.
    last = std::exchange(s->client, std::nullopt);
  }
  if (last) last->close();
}

}  // namespace

asio::awaitable<void> forward_events(sdk::EventReceiver rx, std::shared_ptr<BusEventList> list,
                                     std::function<void(const std::string&)> notice) {
  for (;;) {
    auto item = co_await rx.recv();
    if (auto* e = std::get_if<sdk::Event>(&item)) {
      list->push(std::move(*e));
    } else if (auto* lag = std::get_if<sdk::EventReceiver::Lagged>(&item)) {
      // A lag is only reported, and the loop goes on with the next event.
      notice(tr("serial.events_lagged", {{"n", std::to_string(lag->lost)}}));
    } else {
      co_return;
    }
  }
}

std::pair<SerialLink, std::shared_ptr<BusEventList>> start(LinkOptions options) {
  if (!options.opener) options.opener = [](const sdk::SerialConfig& c) { return sdk::SerialClient::open_port(c); };
  if (!options.notice) options.notice = default_notice;
  auto shared = std::make_shared<SerialLink::Shared>();
  shared->options = std::move(options);
  auto events = std::make_shared<BusEventList>();
  try {
    // The thread is detached, so it captures both shared pointers by value. The io_context lives
    // on its stack and outlasts the coroutines that refer to it.
    std::thread([shared, events] {
      asio::io_context io;
      asio::co_spawn(io, manager_loop(io, shared, events), [&io](std::exception_ptr e) {
        log_exception(e);
        // The manager is gone: drop the runtime with every task still on it.
        io.stop();
      });
      io.run();
      // Requests still queued are never answered.
      shared->requests.close();
      // The queue is closed before it is drained, so no Open can slip in behind the last pop and
      // leave its caller waiting for the full limit.
      while (auto r = shared->requests.try_pop())
        if (auto* open = std::get_if<SerialRequest::Open>(&r->value)) open->reply->drop();
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return {SerialLink(std::make_shared<SerialLink::Handle>(shared)), events};
}

// ---- the handle ---------------------------------------------------------------------------------

std::expected<void, std::string> SerialLink::open(const sdk::SerialConfig& config) {
  // Shared with the request because the caller may time out and return while the manager still
  // holds it.
  auto reply = std::make_shared<OpenReply>();
  if (!h_->s->requests.push({SerialRequest::Open{config, reply}}))
    return std::unexpected(tr("conn.err.link_thread_gone"));
  return reply->wait(h_->s->options.open_wait);
}

// Does not pass through the manager's queue, so it takes effect ahead of requests still waiting
// there.
void SerialLink::close() {
  std::optional<sdk::SerialClient> c;
  {
    std::lock_guard lk(h_->s->client_m);
    c = std::exchange(h_->s->client, std::nullopt);
  }
  if (c) c->close();
}

std::optional<sdk::SerialClient> SerialLink::client() const {
  std::lock_guard lk(h_->s->client_m);
  return h_->s->client;
}

// Runs f under client_m, so the client cannot be swapped or taken out during a send. The mutex is
// not recursive: f must not call client, close or another sending method.
template <typename F>
void SerialLink::with_client(F&& f) const {
  std::lock_guard lk(h_->s->client_m);
  if (h_->s->client) f(*h_->s->client);
}

void SerialLink::sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  {
    std::lock_guard lk(h_->s->last_m);
    h_->s->last_sdo = Clock::now();
  }
  with_client([&](const sdk::SerialClient& c) { c.send_frame(codec::encode_sdo_read(node, index, sub)); });
}

void SerialLink::sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                           std::uint32_t value) {
  {
    std::lock_guard lk(h_->s->last_m);
    h_->s->last_sdo = Clock::now();
  }
  with_client([&](const sdk::SerialClient& c) { c.send_frame(codec::encode_sdo_write(node, index, sub, size, value)); });
}

void SerialLink::cancel_sdo(std::uint8_t node) {
  with_client([&](const sdk::SerialClient& c) { c.send_frame(codec::encode_sdo_cancel(node)); });
}

void SerialLink::send_nmt(std::uint8_t node, std::uint8_t cs) {
  with_client([&](const sdk::SerialClient& c) { c.send_nmt(node, cs); });
}

void SerialLink::send_can(const sdk::RawCanFrame& frame) {
  with_client([&](const sdk::SerialClient& c) { c.send_can(frame); });
}

void SerialLink::send_can_batch(std::span<const sdk::RawCanFrame> frames) {
  with_client([&](const sdk::SerialClient& c) { c.send_can_batch(frames); });
}

void SerialLink::gateway_od_read(std::uint16_t index, std::uint8_t sub) {
  with_client([&](const sdk::SerialClient& c) { c.send_frame(codec::encode_gateway_od_read(index, sub)); });
}

void SerialLink::gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) {
  with_client([&](const sdk::SerialClient& c) { c.send_frame(codec::encode_gateway_od_write(index, sub, size, value)); });
}

void SerialLink::clear_iap_filters() {
  with_client([&](const sdk::SerialClient& c) { c.send_frame(codec::encode_iap_filter_set({})); });
}

bool SerialLink::post(SerialRequest request) const { return h_->s->requests.push(std::move(request)); }

bool SerialLink::request_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                std::chrono::milliseconds timeout) const {
  return post({SerialRequest::SdoUpload{node, index, sub, timeout}});
}

std::vector<SdoUploadResult> SerialLink::take_upload_results() {
  std::lock_guard lk(h_->s->uploads_m);
  // Empties the store, so each result is handed out once.
  return std::exchange(h_->s->uploads, {});
}

std::optional<Clock::time_point> SerialLink::last_sdo_request() const {
  std::lock_guard lk(h_->s->last_m);
  return h_->s->last_sdo;
}

}  // namespace serial
