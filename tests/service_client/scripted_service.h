#pragma once
// A stand-in for the helper service's server on a temporary socket: it takes one request per
// connection (one read, as the service does), records the exact bytes and answers what the test
// says, or disconnects without a word.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/temp_data_home.h"
#include "platform/ipc_listener.h"

namespace pelio::test {

class ScriptedService {
 public:
  // The reply to one request; none: disconnect without a reply.
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  // Listens on `endpoint`, or on a socket in a temporary folder of its own when empty.
  explicit ScriptedService(Answer answer, std::filesystem::path endpoint = {});
  ~ScriptedService();

  const std::filesystem::path& endpoint() const { return endpoint_; }
  std::vector<std::string> requests() const;
  // Stops listening; later connections fail as with no service at all.
  void stop();

 private:
  TempDir dir_;
  std::filesystem::path endpoint_;
  Answer answer_;
  std::shared_ptr<platform::IpcStopSignal> signal_;
  std::unique_ptr<platform::IpcListener> listener_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace pelio::test
