#pragma once
// A maintenance worker for page tests: records the actions sent, hands out the events a test
// queues, and ends when the test says so.
//
//   auto probe = FakeWorker::install(page);   // page.spawn now makes fakes; probe sees the last one
//   page.open_tunnel(client);
//   probe->worker->events.push_back(Event::Connected{"gateway"});
//   page.poll_events();

#include <atomic>
#include <memory>
#include <vector>

#include <canopen_gateway_sdk/client.hpp>

#include "maint/maint_page.hpp"

class FakeWorker final : public maint::Worker {
 public:
  using Action = orv_maintain::model::Action;
  using Event = orv_maintain::model::Event;

  /// What the test sees of the workers the page starts; outlives them.
  struct Probe {
    FakeWorker* worker = nullptr;  ///< the live one, null once the page dropped it
    int spawned = 0;
    std::vector<Action> actions;   ///< of every worker, in order
    std::vector<Event> events;     ///< handed out by the next drain
  };

  explicit FakeWorker(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) { probe_->worker = this; }
  ~FakeWorker() override {
    if (probe_->worker == this) probe_->worker = nullptr;
    done_->store(true);
  }
  void send(Action a) override { probe_->actions.push_back(std::move(a)); }
  std::vector<Event> drain_events() override { return std::exchange(probe_->events, {}); }
  std::shared_ptr<const std::atomic<bool>> finished_flag() const override { return done_; }

  /// Makes `page` start fakes.
  static std::shared_ptr<Probe> install(maint::MaintPage& page) {
    auto probe = std::make_shared<Probe>();
    page.spawn = [probe](const std::filesystem::path&, canopen_gateway_sdk::SerialClient)
        -> std::expected<std::unique_ptr<maint::Worker>, std::string> {
      ++probe->spawned;
      return std::make_unique<FakeWorker>(probe);
    };
    page.firmware_dir = [] { return std::filesystem::path("firmwares"); };
    return probe;
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};
