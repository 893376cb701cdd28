#include "core_process.h"

#include <array>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "account_config.h"
#include "platform/bounded_folder.h"
#include "platform/file_access.h"
#include "platform/service_ipc.h"
#include "relay/controller_relay.h"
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

// The most of the core's last line that a refusal of START quotes.
constexpr std::size_t quoted_line_bytes = 512;

// What START learns of the core it just started, from its output readers: whether it said its
// controller listens, the last line of each stream and whether both pipes have closed.
struct StartWatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool announced = false;
  std::string last_output;
  std::string last_error;
  int open_streams = 2;

  void line(std::string_view text, bool error_stream) {
    const bool announcing = !error_stream && relay::announced_controller_port(text).has_value();
    std::lock_guard lock(mutex);
    if (!text.empty()) (error_stream ? last_error : last_output).assign(text.substr(0, quoted_line_bytes));
    announced = announced || announcing;
    changed.notify_all();
  }
  void stream_ended() {
    std::lock_guard lock(mutex);
    --open_streams;
    changed.notify_all();
  }
  bool has_announced() {
    std::lock_guard lock(mutex);
    return announced;
  }
  // Once both pipes closed (or the wait ran out): the last line of the error output, where a
  // core that gives up says why (a crash's trace among it), else of the output; fit for a
  // one-line reply.
  std::string drained_last_line(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, wait, [&] { return open_streams <= 0; });
    std::string quoted = utf8_lossy(last_error.empty() ? last_output : last_error);
    for (char& c : quoted) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return quoted;
  }
};

std::string exit_text(const std::optional<platform::ChildExit>& exit) {
  if (!exit) return "it ended";
  if (exit->signaled) return "killed by signal " + std::to_string(exit->value);
  return "exit code " + std::to_string(exit->value);
}

}  // namespace

std::uint64_t core_folder_bytes(std::size_t config_bytes) {
  constexpr std::uint64_t page = 4096;
  return (config_bytes + page - 1) / page * page + core_folder_room;
}

std::vector<std::string> core_environment(const std::filesystem::path& folder) {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + path_to_utf8(folder)};
}

struct CoreProcessSlot::Announcement {
  std::mutex mutex;
  relay::ControllerRelay* relay = nullptr;
  bool announced = false;

  // The first announcement of the core's controller alone counts: later output is the core's to
  // shape (its log carries names from the configuration).
  void line(std::string_view text) {
    const auto port = relay::announced_controller_port(text);
    if (!port) return;
    std::lock_guard lock(mutex);
    if (announced || relay == nullptr) return;
    announced = true;
    relay->core_listening(*port);
  }
};

CoreProcessSlot::CoreProcessSlot(std::filesystem::path service_folder, std::filesystem::path runtime_folder,
                                 bool relay_controller)
    : service_folder_(std::move(service_folder)),
      runtime_folder_(runtime_folder.empty() ? service_folder_ / "run" : std::move(runtime_folder)),
      relay_controller_(relay_controller) {}

CoreProcessSlot::~CoreProcessSlot() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Its end also ends the watcher's wait for it.
    if (held_) end_held_core();
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void CoreProcessSlot::watch() {
  std::unique_lock lock(mutex_);
  // The core last waited for stays referenced, so a new one can never take its address.
  std::shared_ptr<platform::ChildProcess> last;
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (held_ && held_ != last); });
    if (stopping_) return;
    last = held_;
    const std::uint32_t owner = held_owner_;
    lock.unlock();
    // Whoever ends the core (STOP, a START that replaces it, the service's stop) ends this wait.
    // Meanwhile what its tree leaves behind and ends is reaped, so it holds no process id of the
    // account; what still runs stays for the core's end to find.
    while (!last->wait_for_end_within(orphan_reap_interval)) platform::reap_ended_orphans();
    lock.lock();
    if (held_ != last) continue;
    // It ended by itself; what it did counts against its account.
    const AccountLogScope account(owner);
    log_core_line("Core process " + std::to_string(last->pid()) + " ended by itself");
    end_held_core();
  }
}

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

// Each file is copied next to its final name and renamed over it, so the links that running
// cores hold keep the file they had; the copy's time is the shipped file's, which tells when the
// shipped one changed.
std::optional<std::filesystem::path> CoreProcessSlot::shared_copy(std::string_view name) const {
  std::error_code ec;
  const auto shipped = service_folder_ / std::string(name);
  if (!std::filesystem::is_regular_file(shipped, ec)) return std::nullopt;
  const auto copy = runtime_folder_ / std::string(name);
  const auto shipped_time = std::filesystem::last_write_time(shipped, ec);
  if (ec) return std::nullopt;
  const auto shipped_size = std::filesystem::file_size(shipped, ec);
  if (ec) return std::nullopt;
  std::error_code copy_ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, copy_ec)) &&
      std::filesystem::file_size(copy, copy_ec) == shipped_size &&
      std::filesystem::last_write_time(copy, copy_ec) == shipped_time && !copy_ec) {
    return copy;
  }
  auto fresh = copy;
  fresh += ".new";
  std::filesystem::copy_file(shipped, fresh, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::last_write_time(fresh, shipped_time, ec);
  if (!ec) std::filesystem::permissions(fresh, std::filesystem::perms(0644), ec);
  if (!ec) std::filesystem::rename(fresh, copy, ec);
  if (ec) {
    log_core_line("Failed to place " + std::string(name) + ": " + io_error_text(ec));
    std::filesystem::remove(fresh, ec);
    return std::nullopt;
  }
  log_core_line("Placed " + std::string(name) + " in " + path_to_utf8(runtime_folder_));
  return copy;
}

// The account's folder, made for the service alone, with the configuration's copy and the
// country database in it, under a runtime folder of root's alone; then handed over to the
// account whose core runs in it.
TextResult<std::filesystem::path> CoreProcessSlot::prepare_account_folder(
    std::uint32_t uid, const std::string& config, const std::optional<platform::AccountIdentity>& account) const {
  std::error_code ec;
  std::filesystem::create_directories(runtime_folder_, ec);
  if (ec || !runtime_folder_is_root_only()) {
    return core_failure("Failed to prepare the core's folder: " + path_to_utf8(runtime_folder_) +
                        " is missing, or it or a folder above it can be changed by others than root");
  }
  const auto folder = account_folder(uid);
  if (account) {
    // An account's core reaches its folder by its path.
    std::filesystem::permissions(runtime_folder_, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
    // A folder left by an earlier core was the account's, or may still hold its file system:
    // it is never taken over as it stands.
    if (platform::inspect_without_following(folder)) {
      // What could not be emptied was renamed away first: the name is free all the same.
      if (auto removed = platform::remove_account_tree(folder); !removed) {
        log_core_line("Failed to remove the core's folder: " + io_error_text(removed.error()));
      }
      if (platform::inspect_without_following(folder)) {
        return core_failure("Failed to prepare the core's folder: " + path_to_utf8(folder) + " cannot be removed");
      }
    }
  }
  if (auto made = platform::ensure_service_folder(folder); !made) {
    return core_failure("Failed to prepare the core's folder: " + io_error_text(made.error()));
  }
  // What an account's core and the account's own processes write there is bounded; root's core
  // may fill the disk anyway.
  if (account) {
    if (auto bounded = platform::bound_folder(folder, core_folder_bytes(config.size()), core_folder_entries); !bounded) {
      return core_failure("Failed to prepare the core's folder: " + io_error_text(bounded.error()));
    }
  }
  // Nobody but the service can enter the folder until it is handed over, so a plain write is
  // enough.
  const auto copy = folder / std::string(config_copy_name);
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(config.data(), static_cast<std::streamsize>(config.size()));
    out.close();
    if (!out) return core_failure("Failed to write the core's configuration: " + path_to_utf8(copy));
  }
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  for (const auto name : country_database_files) {
    const auto shared = shared_copy(name);
    if (!shared) continue;
    const auto placed = folder / std::string(name);
    std::filesystem::remove(placed, ec);
    // Root's copy itself: the account's core reads it and cannot change it.
    if (auto put = platform::place_read_only(*shared, placed); !put) {
      log_core_line("Failed to place " + std::string(name) + ": " + io_error_text(put.error()));
    }
  }
  if (account) {
    if (auto handed = platform::hand_over_folder(folder, {std::string(config_copy_name)}, account->uid, account->gid);
        !handed) {
      return core_failure("Failed to hand the core's folder over: " + io_error_text(handed.error()));
    }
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
  std::optional<platform::AccountIdentity> account;
  if (caller_uid != 0 && platform::runs_children_as_accounts()) {
    account = platform::account_identity(caller_uid);
    if (!account) return core_failure("No account is known for uid " + std::to_string(caller_uid));
  }
  // An account's core with the service's rights: its controller is the service's, reached through
  // the relay alone.
  std::optional<relay::RelayedConfig> relayed;
  std::string core_secret;
  if (caller_uid != 0 && !account && relay_controller_) {
    core_secret = relay::fresh_secret();
    auto made = relay::relayed_config(*config, core_secret, account_folder(caller_uid));
    if (!made) return core_failure(made.error());
    relayed = std::move(*made);
  }

  std::lock_guard lock(mutex_);
  if (held_ && held_owner_ != caller_uid && caller_uid != 0) return core_failure(std::string(core_of_another_account_text));
  if (held_) {
    log_core_line("Stopping existing core process...");
    end_held_core();
  }
  std::unique_ptr<relay::ControllerRelay> controller_relay;
  if (relayed && relayed->controller) {
    auto opened = relay::ControllerRelay::open(relay::RelayOptions{
        .account = *relayed->controller,
        .core_secret = core_secret,
        .policy = relay::RelayPolicy(config_path, caller_uid, account_folder(caller_uid)),
    });
    if (!opened) return core_failure("Failed to open the core's controller: " + opened.error());
    controller_relay = std::move(*opened);
    log_core_line("Controller relay listening at: " + relayed->controller->host + ":" +
                  std::to_string(controller_relay->port()));
  }
  auto announcement = std::make_shared<Announcement>();
  announcement->relay = controller_relay.get();
  const auto copy = prepare_account_folder(caller_uid, relayed ? relayed->text : *config, account);
  if (!copy) {
    remove_account_folder(caller_uid);
    return std::unexpected(copy.error());
  }
  const std::string folder = path_to_utf8(copy->parent_path());
  log_core_line("Config dir: " + folder);

  // Whatever an account's core is later told through its controller, it cannot take a port
  // that only root may, nor open a file its account could not.
  auto spawned = platform::spawn_with_output(
      **core, {"-d", folder, "-f", path_to_utf8(*copy)},
      platform::SpawnLimits{.no_low_ports = caller_uid != 0,
                            .account = account,
                            .working_folder = copy->parent_path(),
                            .environment = core_environment(copy->parent_path()),
                            .own_session = true});
  if (!spawned) {
    remove_account_folder(caller_uid);
    return core_failure("Failed to spawn core process: " + io_error_text(spawned.error()));
  }
  log_core_line("Core process spawned with PID: " + std::to_string(spawned->process->pid()));

  auto start_watch = std::make_shared<StartWatch>();
  const auto announced = [announcement, start_watch](std::string_view line) {
    announcement->line(line);
    start_watch->line(line, false);
  };
  std::thread(
      [start_watch](std::unique_ptr<platform::OutputStream> stream, std::uint32_t owner, std::function<void(std::string_view)> seen) {
        core_output_reader(std::move(stream), "[mihomo stdout] ", owner, std::move(seen));
        start_watch->stream_ended();
      },
      std::move(spawned->stdout_stream), caller_uid, std::function<void(std::string_view)>(announced))
      .detach();
  std::thread(
      [start_watch](std::unique_ptr<platform::OutputStream> stream, std::uint32_t owner) {
        core_output_reader(std::move(stream), "[mihomo stderr] ", owner,
                           [start_watch](std::string_view line) { start_watch->line(line, true); });
        start_watch->stream_ended();
      },
      std::move(spawned->stderr_stream), caller_uid)
      .detach();

  // Started means running: the core said its controller listens, or it outlived its readiness
  // time. One that ended before is refused with how it ended and what it said last.
  auto& process = *spawned->process;
  bool ended = false;
  const auto ready_by = std::chrono::steady_clock::now() + readiness_time_;
  while (!start_watch->has_announced()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ready_by - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (process.wait_for_end_within(std::min(left, std::chrono::milliseconds(20)))) {
      ended = true;
      break;
    }
  }
  if (ended) {
    const auto exit = process.exit_status();
    process.kill_and_reap();
    if (const auto left = platform::end_orphaned_descendants(); left != 0) {
      log_core_line(std::to_string(left) + " processes the core left could not be ended");
    }
    const std::string last = start_watch->drained_last_line(core_output_drain_time);
    {
      std::lock_guard relay_lock(announcement->mutex);
      announcement->relay = nullptr;
    }
    controller_relay.reset();
    remove_account_folder(caller_uid);
    return core_failure("Core exited before it was ready (" + exit_text(exit) + "), last output: " +
                        (last.empty() ? std::string("none") : last));
  }

  held_ = std::move(spawned->process);
  held_owner_ = caller_uid;
  relay_ = std::move(controller_relay);
  announcement_ = std::move(announcement);
  // Made with the first core, on a thread of the server: it starts with the signals the
  // service set aside for itself (its stop) blocked, as every thread made after that does.
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  changed_.notify_all();
  log_core_line("Core process started successfully");
  return {};
}

TextResult<void> CoreProcessSlot::stop_core(std::uint32_t caller_uid) {
  std::lock_guard lock(mutex_);
  if (!held_) return {};
  if (held_owner_ != caller_uid && caller_uid != 0) return core_failure(std::string(core_of_another_account_text));
  // "Stopped" means the core and everything it started are gone.
  if (const auto left = end_held_core(); left != 0) {
    return core_failure("The core was stopped, but " + std::to_string(left) + " of its processes could not be ended");
  }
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
  // The folder was the account's while its core ran: what it left is never followed.
  if (auto removed = platform::remove_account_tree(account_folder(uid)); !removed) {
    log_core_line("Failed to remove the core's folder: " + io_error_text(removed.error()));
  }
}

std::size_t CoreProcessSlot::end_held_core() {
  if (announcement_) {
    std::lock_guard lock(announcement_->mutex);
    announcement_->relay = nullptr;
  }
  announcement_.reset();
  relay_.reset();
  // The core's group goes with it; what left the group (never for the service's own session)
  // comes back to the service as an orphan.
  held_->kill_and_reap();
  held_.reset();
  const std::size_t left = platform::end_orphaned_descendants();
  if (left != 0) log_core_line(std::to_string(left) + " processes the core left could not be ended");
  remove_account_folder(held_owner_);
  return left;
}

std::optional<HeldCore> CoreProcessSlot::held_core() {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  return HeldCore{held_->pid(), held_owner_};
}

void core_output_reader(std::unique_ptr<platform::OutputStream> stream, const std::string& label,
                        std::uint32_t owner_uid, std::function<void(std::string_view)> on_line) {
  const AccountLogScope account(owner_uid);
  std::array<char, 8192> buffer{};
  std::string pending;
  // A line ends at a line feed, which goes with a carriage return right before it.
  const auto emit = [&](std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (check_utf8(line)) log_core_line(label + std::string(line));
    if (ended && on_line) on_line(line);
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
  if (!pending.empty()) {
    emit(pending, false);
    // A last line without its line feed is still the core's last word.
    if (on_line) on_line(pending);
  }
}

}  // namespace pelio::helper
