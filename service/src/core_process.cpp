#include "core_process.h"

#include <array>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "account_config.h"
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

// What the core needs beside its configuration, shipped beside the service.
constexpr std::string_view country_database_files[] = {"geoip.metadb", "geosite.dat"};

// The longest piece of the core's output gathered as one line.
constexpr std::size_t max_core_line_bytes = 64 * 1024;

// The copy of the configuration in the account's folder.
constexpr std::string_view config_copy_name = "config.yaml";

}  // namespace

CoreProcessSlot::CoreProcessSlot(std::filesystem::path service_folder, std::filesystem::path runtime_folder)
    : service_folder_(std::move(service_folder)),
      runtime_folder_(runtime_folder.empty() ? service_folder_ / "run" : std::move(runtime_folder)) {}

std::filesystem::path CoreProcessSlot::account_folder(std::uint32_t uid) const {
  return runtime_folder_ / ("core-" + std::to_string(uid));
}

// Opened once, without following a link at the path; the owner check and the read go through
// that one open file, so a file swapped in at the path afterwards is never read.
TextResult<std::string> CoreProcessSlot::read_config(const std::string& config_path, std::uint32_t caller_uid) const {
  auto opened = platform::open_without_following(path_from_utf8(config_path));
  if (!opened || !(*opened)->facts().regular) return core_failure("Config file not found: " + config_path);
  if (caller_uid != 0 && (*opened)->facts().owner != caller_uid) {
    return core_failure("Config file not owned by the caller: " + config_path);
  }
  auto bytes = (*opened)->read_all(max_config_bytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    return core_failure("Config file too large (more than " + std::to_string(max_config_bytes) +
                        " bytes): " + config_path);
  }
  if (!bytes) return core_failure("Failed to read config file: " + io_error_text(bytes.error()));
  return std::move(*bytes);
}

// Only the core beside the service's own program runs, after every link is resolved, and only
// when nobody but root can change it or any folder above it: otherwise an account that may write
// to one of those folders could rename the core's folder away and put its own program in its
// place after the check. The core is held open from here to its start, so what starts is what
// was checked.
TextResult<std::unique_ptr<platform::HeldProgram>> CoreProcessSlot::check_core(const std::string& core_path) const {
  std::error_code ec;
  const auto folder = std::filesystem::canonical(service_folder_, ec);
  if (ec) return core_failure("Core binary not found: " + core_path);
  const auto core = std::filesystem::canonical(path_from_utf8(core_path), ec);
  if (ec || !platform::same_path(core, folder / platform::core_executable_name()) ||
      !std::filesystem::is_regular_file(core, ec)) {
    return core_failure("Core binary not found: " + core_path);
  }
  auto held = platform::open_root_program(core);
  if (held) return std::move(*held);
  if (held.error().error == std::errc::permission_denied) {
    return core_failure("Core binary or a folder above it can be changed by others than root: " +
                        path_to_utf8(held.error().at));
  }
  // The path was changed between its resolution and the walk (a link or something missing).
  return core_failure("Core binary not found: " + core_path);
}

// The runtime folder and every folder above it belong to root alone, so no other account can
// move an account's folder away and put a link in its place.
bool CoreProcessSlot::runtime_folder_is_root_only() const {
  return platform::check_root_only_path(runtime_folder_).has_value();
}

// The account's folder, made or taken over for the service alone, with the configuration's copy
// and the country database in it, under a runtime folder of root's alone.
TextResult<std::filesystem::path> CoreProcessSlot::prepare_account_folder(std::uint32_t uid,
                                                                          const std::string& config) const {
  std::error_code ec;
  std::filesystem::create_directories(runtime_folder_, ec);
  if (ec || !runtime_folder_is_root_only()) {
    return core_failure("Failed to prepare the core's folder: " + path_to_utf8(runtime_folder_) +
                        " is missing, or it or a folder above it can be changed by others than root");
  }
  const auto folder = account_folder(uid);
  if (auto made = platform::ensure_service_folder(folder); !made) {
    return core_failure("Failed to prepare the core's folder: " + io_error_text(made.error()));
  }
  // Nobody but the service can enter the folder, so a plain write is enough.
  const auto copy = folder / std::string(config_copy_name);
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(config.data(), static_cast<std::streamsize>(config.size()));
    out.close();
    if (!out) return core_failure("Failed to write the core's configuration: " + path_to_utf8(copy));
  }
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  for (const auto name : country_database_files) {
    const auto shipped = service_folder_ / std::string(name);
    if (!std::filesystem::is_regular_file(shipped, ec)) continue;
    std::filesystem::copy_file(shipped, folder / std::string(name), std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) log_core_line("Failed to place " + std::string(name) + ": " + io_error_text(ec));
  }
  return copy;
}

TextResult<void> CoreProcessSlot::start_core(const std::string& config_path, const std::string& core_path,
                                             std::uint32_t caller_uid) {
  log_core_line("start_core called: config=" + config_path + ", core=" + core_path);
  auto config = read_config(config_path, caller_uid);
  if (!config) return std::unexpected(config.error());
  if (caller_uid != 0) {
    if (auto allowed = check_account_config(*config, account_folder(caller_uid)); !allowed) {
      return core_failure(allowed.error());
    }
  }
  const auto core = check_core(core_path);
  if (!core) return std::unexpected(core.error());

  std::lock_guard lock(mutex_);
  if (held_ && held_owner_ != caller_uid && caller_uid != 0) return core_failure(std::string(core_of_another_account_text));
  if (held_) {
    log_core_line("Stopping existing core process...");
    end_held_core();
  }
  const auto copy = prepare_account_folder(caller_uid, *config);
  if (!copy) {
    remove_account_folder(caller_uid);
    return std::unexpected(copy.error());
  }
  const std::string folder = path_to_utf8(copy->parent_path());
  log_core_line("Config dir: " + folder);

  // Whatever an account's core is later told through its controller, it cannot take a port
  // that only root may.
  auto spawned = platform::spawn_with_output(**core, {"-d", folder, "-f", path_to_utf8(*copy)},
                                             platform::SpawnLimits{.no_low_ports = caller_uid != 0});
  if (!spawned) {
    remove_account_folder(caller_uid);
    return core_failure("Failed to spawn core process: " + io_error_text(spawned.error()));
  }
  log_core_line("Core process spawned with PID: " + std::to_string(spawned->process->pid()));

  std::thread(core_output_reader, std::move(spawned->stdout_stream), std::string("[mihomo stdout] ")).detach();
  std::thread(core_output_reader, std::move(spawned->stderr_stream), std::string("[mihomo stderr] ")).detach();

  held_ = std::move(spawned->process);
  held_owner_ = caller_uid;
  log_core_line("Core process started successfully");
  return {};
}

TextResult<void> CoreProcessSlot::stop_core(std::uint32_t caller_uid) {
  std::lock_guard lock(mutex_);
  if (!held_) return {};
  if (held_owner_ != caller_uid && caller_uid != 0) return core_failure(std::string(core_of_another_account_text));
  end_held_core();
  return {};
}

void CoreProcessSlot::stop_core_process() {
  std::lock_guard lock(mutex_);
  if (!held_) return;
  end_held_core();
}

// The account's copy of its configuration (up to max_config_bytes) and the country database
// would otherwise stay under the runtime folder for every account that ever started a core.
// Nobody but the service can enter the folder, and removing never follows a link in it.
void CoreProcessSlot::remove_account_folder(std::uint32_t uid) const {
  // Under a runtime folder that others may change, the path could be made to lead elsewhere.
  if (!runtime_folder_is_root_only()) return;
  std::error_code ec;
  std::filesystem::remove_all(account_folder(uid), ec);
  if (ec) log_core_line("Failed to remove the core's folder: " + io_error_text(ec));
}

void CoreProcessSlot::end_held_core() {
  held_->kill_and_reap();
  held_.reset();
  remove_account_folder(held_owner_);
}

std::optional<HeldCore> CoreProcessSlot::held_core() {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  return HeldCore{held_->pid(), held_owner_};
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
    // Output that never ends a line is logged in pieces (each cut by the log) rather than
    // gathered without end.
    if (pending.size() > max_core_line_bytes) {
      emit(pending, false);
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending, false);
}

}  // namespace pelio::helper
