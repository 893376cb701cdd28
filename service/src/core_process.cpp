#include "core_process.h"

#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_access.h"
#include "platform/service_ipc.h"
#include "service_log.h"
#include "utils/io_error.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace pelio::helper {
namespace {

std::unexpected<std::string> core_failure(std::string text) {
  log_core_line(text);
  return std::unexpected(std::move(text));
}

// The folder handed to the core with "-d": the configuration's parent as given (empty for a
// bare file name), "." only for a path that has no parent at all.
std::string config_folder(const std::string& config_path) {
  const std::filesystem::path path = path_from_utf8(config_path);
  if (path.empty() || path == path.root_path()) return ".";
  return path_to_utf8(path.parent_path());
}

}  // namespace

CoreProcessSlot::CoreProcessSlot(std::filesystem::path service_folder) : service_folder_(std::move(service_folder)) {}

// The core runs as root with this file; a client may only hand it a file of its own (or one
// of root's), and a link at the path is not followed.
TextResult<void> CoreProcessSlot::check_config(const std::string& config_path, std::uint32_t caller_uid) const {
  const auto facts = platform::inspect_without_following(path_from_utf8(config_path));
  if (!facts || !facts->regular) return core_failure("Config file not found: " + config_path);
  if (facts->owner != caller_uid && facts->owner != 0) {
    return core_failure("Config file not owned by the caller: " + config_path);
  }
  return {};
}

// Only the core beside the service's own program runs, after every link is resolved, and only
// when nobody but root can change it or its folder.
TextResult<std::filesystem::path> CoreProcessSlot::check_core(const std::string& core_path) const {
  std::error_code ec;
  const auto folder = std::filesystem::canonical(service_folder_, ec);
  if (ec) return core_failure("Core binary not found: " + core_path);
  const auto core = std::filesystem::canonical(path_from_utf8(core_path), ec);
  if (ec || !platform::same_path(core, folder / platform::core_executable_name()) ||
      !std::filesystem::is_regular_file(core, ec)) {
    return core_failure("Core binary not found: " + core_path);
  }
  if (!platform::writable_only_by_root(core) || !platform::writable_only_by_root(folder)) {
    return core_failure("Core binary or its folder is writable by others than root: " + core_path);
  }
  return core;
}

TextResult<void> CoreProcessSlot::start_core(const std::string& config_path, const std::string& core_path,
                                             std::uint32_t caller_uid) {
  log_core_line("start_core called: config=" + config_path + ", core=" + core_path);
  if (auto config = check_config(config_path, caller_uid); !config) return config;
  const auto core = check_core(core_path);
  if (!core) return std::unexpected(core.error());

  std::lock_guard lock(mutex_);
  if (held_) {
    log_core_line("Stopping existing core process...");
    held_->kill_and_reap();
    held_.reset();
  }
  const std::string folder = config_folder(config_path);
  log_core_line("Config dir: " + folder);

  auto spawned = platform::spawn_with_output(*core, {"-d", folder, "-f", config_path});
  if (!spawned) return core_failure("Failed to spawn core process: " + io_error_text(spawned.error()));
  log_core_line("Core process spawned with PID: " + std::to_string(spawned->process->pid()));

  std::thread(core_output_reader, std::move(spawned->stdout_stream), std::string("[mihomo stdout] ")).detach();
  std::thread(core_output_reader, std::move(spawned->stderr_stream), std::string("[mihomo stderr] ")).detach();

  held_ = std::move(spawned->process);
  log_core_line("Core process started successfully");
  return {};
}

void CoreProcessSlot::stop_core_process() {
  std::lock_guard lock(mutex_);
  if (!held_) return;
  held_->kill_and_reap();
  held_.reset();
}

std::optional<std::uint32_t> CoreProcessSlot::held_pid() {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  return held_->pid();
}

void core_output_reader(std::unique_ptr<platform::OutputStream> stream, const std::string& label) {
  std::array<char, 8192> buffer{};
  std::string pending;
  // A line ends at a line feed, which goes with a carriage return right before it.
  const auto emit = [&](std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (check_utf8(line)) log_core_line(label + std::string(line));
  };
  for (;;) {
    const long n = stream->read_some(buffer);
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1) {
      emit(std::string_view(pending).substr(start, eol - start), true);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending, false);
}

}  // namespace pelio::helper
