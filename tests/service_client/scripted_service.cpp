/*
 * Answers a test's requests from one background thread, which takes connections one after another
 * and hands each request to the callback. A connection that yields no request is dropped
 * unrecorded.
 */
#include "service_client/scripted_service.h"

#include <gtest/gtest.h>

namespace pelio::test {

ScriptedService::ScriptedService(Answer answer, std::filesystem::path endpoint)
    : endpoint_(endpoint.empty() ? dir_.path() / "run" / "service.sock" : std::move(endpoint)),
      answer_(std::move(answer)),
      signal_(std::make_shared<platform::IpcStopSignal>()) {
  auto listener = platform::open_ipc_listener(endpoint_, signal_);
  EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error().operation);
  if (!listener) return;
  listener_ = std::move(*listener);
  thread_ = std::thread([this] {
    for (;;) {
      auto connection = listener_->accept();
      if (!connection) return;
      auto request = (*connection)->read_once(4096, std::chrono::seconds(5));
      if (!request) continue;
      {
        // The request is stored before the reply goes out, so a client holding its reply finds it
        // in requests(); the lock is released before answer_ runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      if (const auto reply = answer_(*request)) (void)(*connection)->write_all(*reply, std::chrono::seconds(5));
    }
  });
}

ScriptedService::~ScriptedService() { stop(); }

void ScriptedService::stop() {
  // The thread uses listener_ until accept() fails, so the listener is destroyed only after the
  // join.
  signal_->raise();
  if (thread_.joinable()) thread_.join();
  listener_.reset();  // removes the socket
}

std::vector<std::string> ScriptedService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace pelio::test
