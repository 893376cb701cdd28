#pragma once
// The helper service as the core manager sees it: STOP ends the core it runs, START runs a new
// one on the same configuration (a stand-in core the test spawns); every request is kept, and a
// start can be made to fail.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "kit/child_process.h"

namespace pelio::test {

class FakeServiceCores final : public CoreServiceControl {
 public:
  explicit FakeServiceCores(std::function<std::optional<ChildProcess>()> spawn) : spawn_(std::move(spawn)) {
    running_ = spawn_();
  }
  TextResult<void> send_stop() override {
    std::lock_guard lock(mutex_);
    requests_.push_back("STOP");
    if (running_) running_->kill();
    running_.reset();
    return {};
  }
  TextResult<void> send_start_again() override {
    std::lock_guard lock(mutex_);
    requests_.push_back("START");
    if (!starts_) return std::unexpected(std::string("the service refused the start"));
    running_ = spawn_();
    if (!running_) return std::unexpected(std::string("the core could not be started"));
    return {};
  }
  TextResult<std::uint32_t> query_core_pid() override {
    std::lock_guard lock(mutex_);
    if (!running_) return std::unexpected(std::string("the service runs no core"));
    return running_->pid();
  }
  // Ends the running core as a crash would, behind the service's back.
  void kill_core() {
    std::lock_guard lock(mutex_);
    if (running_) running_->kill();
  }
  // From now on START fails (false) or starts a core again (true).
  void set_starts(bool starts) {
    std::lock_guard lock(mutex_);
    starts_ = starts;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::function<std::optional<ChildProcess>()> spawn_;
  mutable std::mutex mutex_;
  std::optional<ChildProcess> running_;
  std::vector<std::string> requests_;
  bool starts_ = true;
};

}  // namespace pelio::test
