#pragma once
// The one proxy core the service runs for its clients, held in one slot under one lock: START
// fills the slot (after ending the core it held), STOP and the service's stop empty it. The
// slot only remembers the process; a core that ends by itself keeps its record until then.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"
#include "utils/app_error.h"

namespace pelio::helper {

// What the socket server and the life cycle need of the core's owner.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  // Starts the core at `core_path` with the configuration at `config_path` for the client
  // `caller_uid`; fails with the text the client gets after "ERR|".
  virtual TextResult<void> start_core(const std::string& config_path, const std::string& core_path,
                                      std::uint32_t caller_uid) = 0;
  // Ends the held core, if any, and waits for it; never fails.
  virtual void stop_core_process() = 0;
  // The process id of the held core, whether or not it still runs.
  virtual std::optional<std::uint32_t> held_pid() = 0;
};

class CoreProcessSlot final : public CoreControl {
 public:
  // `service_folder`: the folder of the service's own program, the only place a core is run from.
  explicit CoreProcessSlot(std::filesystem::path service_folder);

  TextResult<void> start_core(const std::string& config_path, const std::string& core_path,
                              std::uint32_t caller_uid) override;
  void stop_core_process() override;
  std::optional<std::uint32_t> held_pid() override;

 private:
  TextResult<void> check_config(const std::string& config_path, std::uint32_t caller_uid) const;
  TextResult<std::filesystem::path> check_core(const std::string& core_path) const;

  std::filesystem::path service_folder_;
  std::mutex mutex_;
  std::unique_ptr<platform::ChildProcess> held_;
};

// Body of one output-reader thread: logs every line of `stream` that is valid UTF-8 as a core
// line starting with `label`, skips the others, and ends at the end of the stream.
void core_output_reader(std::unique_ptr<platform::OutputStream> stream, const std::string& label);

}  // namespace pelio::helper
