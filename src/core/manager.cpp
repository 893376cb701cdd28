#include "core/manager.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "config/mihomo/config_files.h"
#include "config/mihomo/core_liveness.h"
#include "core/controller_endpoint.h"
#include "core/controller_gate.h"
#include "events/emitter_config.h"
#include "platform/listener_owner.h"
#include "platform/sidecar_process.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/debug_text.h"
#include "utils/digest.h"
#include "utils/log.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kTarget = "pelio_lib::core::manager";
constexpr std::string_view kDefaultApi = "http://127.0.0.1:9090";

std::string termination_debug(const platform::ChildTermination& termination) {
  auto optional = [](const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
  };
  return "TerminatedPayload { code: " + optional(termination.code) + ", signal: " + optional(termination.signal) + " }";
}

std::string hex8(int code) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  return buffer;
}

std::string trimmed_line(const std::string& bytes) {
  std::string text = utf8_lossy(bytes);
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// One readiness check never waits longer than a controller request does.
constexpr milliseconds kLongestCheck{10'000};
constexpr std::size_t kErrorLinesKept = 5;
constexpr std::size_t kErrorTextLimit = 1024;

// The message of a core log line that reports an error ("time=... level=fatal msg=\"...\""), or
// none for any other line. The core logs everything to standard output in this form.
std::optional<std::string> core_error_message(std::string_view line) {
  const auto level_at = line.find("level=");
  if (level_at == std::string_view::npos) return std::nullopt;
  std::string_view level = line.substr(level_at + 6);
  level = level.substr(0, level.find(' '));
  if (level != "error" && level != "fatal" && level != "panic") return std::nullopt;
  const auto msg_at = line.find("msg=", level_at);
  if (msg_at == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(msg_at + 4);
  if (!rest.starts_with('"')) return std::string(rest.substr(0, rest.find(' ')));
  std::string message;
  for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
    message.push_back(rest[i]);
  }
  return message;
}

// The start of `text` within `limit` bytes, cut at a character boundary.
std::string utf8_head(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The termination notice of one start: the forwarder sends the child's end, the start waits for
// it while it waits for readiness. It also keeps the last error lines the child printed, which
// say why a start failed.
struct ExitNotice {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<platform::ChildTermination> termination;
  std::deque<std::string> error_lines;
  std::string last_line;  // the last non-empty line of either stream

  void add_line(const std::string& line) {
    if (line.empty()) return;
    std::lock_guard lock(mutex);
    last_line = utf8_head(line, kErrorTextLimit);
  }

  void add_error_line(std::string line) {
    if (line.empty()) return;
    line = utf8_head(std::move(line), kErrorTextLimit);
    std::lock_guard lock(mutex);
    error_lines.push_back(std::move(line));
    if (error_lines.size() > kErrorLinesKept) error_lines.pop_front();
  }
  // The kept lines, oldest first, one per line; the newest ones win when they exceed the limit.
  std::string error_text() {
    std::lock_guard lock(mutex);
    std::string text;
    for (auto line = error_lines.rbegin(); line != error_lines.rend(); ++line) {
      std::string joined = text.empty() ? *line : *line + "\n" + text;
      if (joined.size() > kErrorTextLimit) break;
      text = std::move(joined);
    }
    return text;
  }

  void send(const platform::ChildTermination& value) {
    {
      std::lock_guard lock(mutex);
      termination = value;
    }
    arrived.notify_all();
  }
  // Waits up to `pause`; the termination when it came.
  std::optional<platform::ChildTermination> wait_for(milliseconds pause) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, pause, [&] { return termination.has_value(); });
    return termination;
  }
  std::optional<platform::ChildTermination> peek() {
    std::lock_guard lock(mutex);
    return termination;
  }
};

// Forwards one child's output into the log and reports its end through the notice.
void forward_sidecar_output(const platform::ChildEvent& event, const std::shared_ptr<ExitNotice>& notice) {
  using Kind = platform::ChildEvent::Kind;
  switch (event.kind) {
    case Kind::Stdout: {
      std::string line = trimmed_line(event.text);
      notice->add_line(line);
      if (auto message = core_error_message(line)) notice->add_error_line(trimmed_line(*message));
      log_info(kTarget, "[stdout] " + line);
      break;
    }
    case Kind::Stderr: {
      std::string line = trimmed_line(event.text);
      notice->add_line(line);
      notice->add_error_line(line);
      log_warn(kTarget, "[stderr] " + line);
      break;
    }
    case Kind::Error:
      break;
    case Kind::Terminated:
      if (event.termination.code) {
        const int code = *event.termination.code;
        log_warn(kTarget, "Mihomo process terminated: " + termination_debug(event.termination) +
                              " (exit_code=" + std::to_string(code) + ", hex=0x" + hex8(code) + ")");
      } else {
        log_warn(kTarget, "Mihomo process terminated: " + termination_debug(event.termination));
      }
      notice->send(event.termination);
      break;
  }
}

// The core this client calls its own: the child it started, the core the helper service runs
// for this account, or (tests) a stand-in the test started itself. Whatever else holds the
// controller address is nobody the client talks to.
struct OwnCore {
  // The processes that hold the controller's listener and the proxy port; none: the client goes
  // by the account that made the listener (platform/listener_owner.h says when).
  std::optional<std::uint32_t> controller_holder;
  std::optional<std::uint32_t> proxy_holder;
  std::shared_ptr<ExitNotice> notice;       // the child's: its end is seen at once
  std::optional<std::uint16_t> proxy_port;  // from the configuration it was started with

  bool ended() const { return notice && notice->peek().has_value(); }
};

bool listener_held(const std::optional<std::uint32_t>& holder, const std::string& address, std::uint16_t port) {
  return holder ? platform::loopback_listener_held_by(address, port, *holder)
                : platform::loopback_listener_of_own_account(address, port);
}

std::string holder_text(const std::optional<std::uint32_t>& holder) {
  return holder ? "this client's core (PID " + std::to_string(*holder) + ")" : std::string("this account's core");
}

// Shared by the manager and every controller client it hands out (which may outlive it).
struct OwnCoreCell {
  mutable std::mutex lock;
  std::optional<OwnCore> own;        // set by a start, cleared by a stop
  std::optional<OwnCore> stand_in;   // tests

  std::optional<OwnCore> current() const {
    std::lock_guard guard(lock);
    return own ? own : stand_in;
  }
};

std::string address_text(const std::string& address, std::uint16_t port) { return address + ":" + std::to_string(port); }

class OwnCoreGate final : public ControllerGate {
 public:
  explicit OwnCoreGate(std::shared_ptr<const OwnCoreCell> cell) : cell_(std::move(cell)) {}

  std::optional<std::string> refuse_listener(const std::string& address, std::uint16_t port) const override {
    const auto own = cell_->current();
    if (!own) return "No core of this client runs: nothing is sent to " + address_text(address, port);
    if (own->ended()) return "This client's core has ended: nothing is sent to " + address_text(address, port);
    if (!listener_held(own->controller_holder, address, port)) {
      return address_text(address, port) + " is not held by " + holder_text(own->controller_holder) +
             ": nothing is sent there";
    }
    // An end that came while the descriptors were read: they may have been another process's.
    if (own->ended()) return "This client's core has ended: nothing is sent to " + address_text(address, port);
    return std::nullopt;
  }

  std::optional<std::string> refuse_connection(std::intptr_t socket) const override {
    const auto own = cell_->current();
    if (!own) return std::string("No core of this client runs: nothing is sent");
    if (own->ended()) return std::string("This client's core has ended: nothing is sent");
    if (!platform::connection_far_end_held_by(socket, own->controller_holder.value_or(0))) {
      return std::string("The far end of the controller connection is not this client's core: nothing is sent");
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const OwnCoreCell> cell_;
};

// What a readiness wait ended with.
struct ReadyOutcome {
  bool ready = false;
  std::optional<platform::ChildTermination> exited;  // the child ended first
};

class ManagerLiveness final : public CoreLiveness {
 public:
  bool is_alive() override { return CoreManager::instance().is_alive(); }
};

}  // namespace

struct CoreManager::Impl {
  mutable std::shared_mutex mode_lock;
  CoreMode mode = CoreMode::NotRunning;
  mutable std::shared_mutex child_lock;
  std::unique_ptr<platform::SidecarChild> child;
  std::shared_ptr<ExitNotice> child_notice;  // the notice of the last start's child (child_lock)
  mutable std::shared_mutex started_lock;
  std::optional<steady_clock::time_point> started_at;
  mutable std::shared_mutex config_lock;
  std::optional<std::filesystem::path> active_config;
  // The file the running core read at its start or last reload, and a digest of its text then
  // (none when it could not be read).
  struct LoadedConfig {
    std::filesystem::path path;
    std::optional<Sha256> digest;
  };
  mutable std::mutex loaded_lock;
  std::optional<LoadedConfig> loaded;
  mutable std::shared_mutex restart_lock;
  std::uint32_t restart_count = 0;
  std::atomic<std::uint64_t> stop_count{0};
  std::atomic<std::uint64_t> start_count{0};
  std::atomic<bool> starting{false};
  mutable std::mutex selections_lock;
  std::vector<GroupSelection> selections;
  std::shared_ptr<OwnCoreCell> own_core = std::make_shared<OwnCoreCell>();
  std::shared_ptr<const ControllerGate> gate = std::make_shared<OwnCoreGate>(own_core);
  mutable std::shared_mutex api_lock;
  CoreApi api{kDefaultApi, std::nullopt, gate};

  // Serialises start, stop, restart and try_restart against each other (never held by readers).
  std::mutex lifecycle;

  mutable std::mutex seams_lock;
  CoreTimings timings;
  std::shared_ptr<CoreServiceControl> service;
  const Clock* clock = &system_clock_source();

  ~Impl() {
    // A manager that goes away takes its core with it: no child outlives its owner unreaped.
    if (child) (void)child->kill();
  }

  CoreMode read_mode() const {
    std::shared_lock lock(mode_lock);
    return mode;
  }
  void write_mode(CoreMode value) {
    std::unique_lock lock(mode_lock);
    mode = value;
  }
  CoreTimings read_timings() const {
    std::lock_guard lock(seams_lock);
    return timings;
  }
  steady_clock::time_point now() const {
    std::lock_guard lock(seams_lock);
    return clock->steady_now();
  }
  // One health check of the current client, holding its read lock for the check.
  Result<VersionResponse> health_check() const {
    std::shared_lock lock(api_lock);
    return api.health_check();
  }
  // The same within `timeout`, for the readiness wait: a port held by a program that accepts and
  // never answers must not hold the wait beyond its own time-out.
  Result<VersionResponse> health_check(milliseconds timeout) const {
    std::shared_lock lock(api_lock);
    return api.health_check(timeout);
  }
  // host:port of the controller the client asks, for error texts.
  std::string controller_address() const {
    std::shared_lock lock(api_lock);
    std::string_view url = api.base_url();
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    return std::string(url);
  }
  std::string not_ready_details(milliseconds timeout) const {
    return "No answer from the core's controller at " + controller_address() + " within " + duration_text(timeout);
  }

  static LoadedConfig read_loaded(const std::filesystem::path& config) {
    auto text = read_text_file(config);
    return LoadedConfig{config, text ? sha256(*text) : std::nullopt};
  }
  void note_loaded(const std::filesystem::path& config) {
    LoadedConfig now = read_loaded(config);
    std::lock_guard lock(loaded_lock);
    loaded = std::move(now);
  }

  void set_own(std::optional<OwnCore> core) {
    std::lock_guard guard(own_core->lock);
    own_core->own = std::move(core);
  }
  std::optional<OwnCore> read_own() const { return own_core->current(); }
  // A child of the last start that has ended by itself: the core is gone, whatever the mode.
  bool own_child_ended() const {
    const auto own = read_own();
    return own && own->ended();
  }
  void point_api_at(const ControllerEndpoint& endpoint) {
    CoreApi fresh(endpoint.base_url, endpoint.secret, gate);
    std::unique_lock lock(api_lock);
    api = std::move(fresh);
  }
  // Waits (within `timeout`, paced as the readiness wait) until the own core holds its proxy
  // port: the system proxy and the readiness probe go there, so a port another program took
  // before the core could is a failed start, not a connection through someone else.
  Result<void> wait_proxy_port(milliseconds timeout) const;

  ReadyOutcome wait_ready(milliseconds timeout, const std::shared_ptr<ExitNotice>& notice) const;
  Result<void> start_locked(const std::filesystem::path& core, const std::filesystem::path& config,
                            const CoreManager& owner);
  void stop_locked();
  Result<void> restart_locked(const std::filesystem::path& core, const std::filesystem::path& config,
                              const CoreManager& owner);
};

CoreManager& CoreManager::instance() {
  static CoreManager manager;
  static const bool liveness_installed = [] {
    set_core_liveness(std::make_shared<ManagerLiveness>());
    return true;
  }();
  (void)liveness_installed;
  return manager;
}

CoreManager& core_manager() { return CoreManager::instance(); }

CoreManager::CoreManager() : impl_(std::make_unique<Impl>()) {}
CoreManager::~CoreManager() = default;

CoreStatus CoreManager::get_status() const {
  CoreStatus status;
  status.mode = impl_->read_mode();
  // A child that ended by itself is no running core, even before anyone has cleaned up after it.
  if (status.mode == CoreMode::Sidecar && impl_->own_child_ended()) status.mode = CoreMode::NotRunning;
  status.running = status.mode != CoreMode::NotRunning;
  status.service_mode = status.mode == CoreMode::Service;
  if (!status.running) return status;
  if (auto version = impl_->health_check()) status.version = version->version;
  std::optional<steady_clock::time_point> started;
  {
    std::shared_lock lock(impl_->started_lock);
    started = impl_->started_at;
  }
  if (started) {
    const auto elapsed = impl_->now() - *started;
    status.uptime = static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0));
  }
  return status;
}

bool CoreManager::is_alive() const {
  if (impl_->read_mode() == CoreMode::NotRunning || impl_->own_child_ended()) return false;
  return impl_->health_check().has_value();
}

CoreApi CoreManager::client_for(std::string_view base_url, std::optional<std::string> secret) const {
  return CoreApi(base_url, std::move(secret), impl_->gate);
}

std::optional<std::uint16_t> CoreManager::own_proxy_port() const {
  const auto own = impl_->read_own();
  if (!own || own->ended()) return std::nullopt;
  return own->proxy_port;
}

bool CoreManager::own_core_listens_on(std::uint16_t port) const {
  const auto own = impl_->read_own();
  if (!own || own->ended()) return false;
  return listener_held(own->proxy_holder, "127.0.0.1", port) && !own->ended();
}

void CoreManager::set_stand_in_core(std::optional<std::uint32_t> pid, std::optional<std::uint16_t> proxy_port) {
  std::lock_guard guard(impl_->own_core->lock);
  if (pid) {
    impl_->own_core->stand_in = OwnCore{*pid, *pid, nullptr, proxy_port};
  } else {
    impl_->own_core->stand_in.reset();
  }
}

CoreApi CoreManager::get_api() const {
  std::shared_lock lock(impl_->api_lock);
  return impl_->api;
}

std::pair<std::string, std::optional<std::string>> CoreManager::get_api_endpoint() const {
  std::shared_lock lock(impl_->api_lock);
  return {impl_->api.base_url(), impl_->api.secret()};
}

void CoreManager::set_api(std::string_view base_url, std::optional<std::string> secret) {
  CoreApi api(base_url, std::move(secret), impl_->gate);
  std::unique_lock lock(impl_->api_lock);
  impl_->api = std::move(api);
}

void CoreManager::set_active_config(const std::filesystem::path& config) {
  std::unique_lock lock(impl_->config_lock);
  impl_->active_config = config;
}

std::optional<std::filesystem::path> CoreManager::active_config() const {
  std::shared_lock lock(impl_->config_lock);
  return impl_->active_config;
}

CoreMode CoreManager::mode() const { return impl_->read_mode(); }

std::uint32_t CoreManager::restart_count() const {
  std::shared_lock lock(impl_->restart_lock);
  return impl_->restart_count;
}

std::optional<std::uint32_t> CoreManager::child_pid() const {
  std::shared_lock lock(impl_->child_lock);
  if (!impl_->child) return std::nullopt;
  return impl_->child->pid();
}

std::optional<CoreExit> CoreManager::last_exit(milliseconds wait) const {
  std::shared_ptr<ExitNotice> notice;
  {
    std::shared_lock lock(impl_->child_lock);
    notice = impl_->child_notice;
  }
  if (!notice) return std::nullopt;
  auto termination = notice->wait_for(wait);
  if (!termination) return std::nullopt;
  std::lock_guard lock(notice->mutex);
  return CoreExit{termination->code, termination->signal, notice->last_line};
}

void CoreManager::remember_selection(std::string_view group, std::string_view proxy) {
  std::lock_guard lock(impl_->selections_lock);
  auto& kept = impl_->selections;
  std::erase_if(kept, [&](const GroupSelection& selection) { return selection.group == group; });
  kept.push_back({std::string(group), std::string(proxy)});
}

std::vector<GroupSelection> CoreManager::selections() const {
  std::lock_guard lock(impl_->selections_lock);
  return impl_->selections;
}

void CoreManager::note_config_loaded(const std::filesystem::path& config) { impl_->note_loaded(config); }

bool CoreManager::config_differs_from_loaded(const std::filesystem::path& config) const {
  if (mode() == CoreMode::NotRunning) return false;
  std::optional<Impl::LoadedConfig> loaded;
  {
    std::lock_guard lock(impl_->loaded_lock);
    loaded = impl_->loaded;
  }
  if (!loaded || !loaded->digest || loaded->path != config) return true;
  const Impl::LoadedConfig now = Impl::read_loaded(config);
  return now.digest != loaded->digest;
}

Result<void> CoreManager::reload_config(const std::filesystem::path& config, bool force) {
  if (auto usable = check_config_for_core(config); !usable) return usable;
  std::optional<Impl::LoadedConfig> before;
  {
    std::lock_guard lock(impl_->loaded_lock);
    before = impl_->loaded;
  }
  impl_->note_loaded(config);
  // A path that is not valid UTF-8 cannot be put into the request; the core refuses the empty one.
  const std::string raw = config.string();
  auto reloaded = get_api().reload_configs(check_utf8(raw) ? raw : std::string(), force);
  if (!reloaded) {
    std::lock_guard lock(impl_->loaded_lock);
    impl_->loaded = std::move(before);
  }
  return reloaded;
}

void CoreManager::forget_selections() {
  std::lock_guard lock(impl_->selections_lock);
  impl_->selections.clear();
}

ReadyOutcome CoreManager::Impl::wait_ready(milliseconds timeout, const std::shared_ptr<ExitNotice>& notice) const {
  const CoreTimings pacing = read_timings();
  const auto start = steady_clock::now();
  auto pause = pacing.first_pause;
  std::uint32_t attempts = 0;
  log_info(kTarget, "Waiting for Mihomo core to be ready (timeout: " + duration_text(timeout) + ")");
  for (;;) {
    if (notice) {
      if (auto exited = notice->peek()) return {false, exited};
    }
    const auto elapsed = steady_clock::now() - start;
    if (elapsed >= timeout) {
      log_error(kTarget, "Mihomo core failed to start after " + std::to_string(attempts) + " attempts (" +
                             duration_text(elapsed) + ")");
      return {};
    }
    ++attempts;
    const auto left = std::chrono::duration_cast<milliseconds>(timeout - elapsed);
    auto checked = health_check(std::clamp(left, milliseconds(1), kLongestCheck));
    if (checked) {
      log_info(kTarget, "Mihomo core ready after " + std::to_string(attempts) + " attempts (" +
                            duration_text(steady_clock::now() - start) + "), version: " + checked->version);
      return {true, std::nullopt};
    }
    log_info(kTarget, "Health check attempt " + std::to_string(attempts) + " failed: " + checked.error().message_text() +
                          ", retrying in " + duration_text(pause));
    if (notice) {
      // The child's end cuts the pause short: a core that died is not waited for.
      if (auto exited = notice->wait_for(pause)) return {false, exited};
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, pacing.longest_pause);
  }
}

Result<void> CoreManager::Impl::wait_proxy_port(milliseconds timeout) const {
  const auto own = read_own();
  if (!own || !own->proxy_port) return {};
  const std::uint16_t port = *own->proxy_port;
  const auto start = steady_clock::now();
  auto pause = std::min(read_timings().first_pause, milliseconds(20));
  for (;;) {
    if (own->ended()) break;
    if (listener_held(own->proxy_holder, "127.0.0.1", port)) return {};
    if (steady_clock::now() - start >= timeout) break;
    if (own->notice) {
      if (own->notice->wait_for(pause)) break;
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, read_timings().longest_pause);
  }
  const std::string text = "Port " + std::to_string(port) +
                           " is held by another program: the core could not listen on it, so nothing is sent there";
  log_error(kTarget, text);
  return fail(AppError::message(text));
}

Result<void> CoreManager::wait_for_ready(milliseconds timeout) const {
  if (impl_->wait_ready(timeout, nullptr).ready) return {};
  return fail(AppError::runtime_plain_b(impl_->not_ready_details(timeout)));
}

Result<void> CoreManager::Impl::start_locked(const std::filesystem::path& core, const std::filesystem::path& config,
                                             const CoreManager& owner) {
  start_count.fetch_add(1);
  starting.store(true);
  struct StartEnds {
    std::atomic<bool>& flag;
    ~StartEnds() { flag.store(false); }
  } start_ends{starting};
  if (read_mode() != CoreMode::NotRunning) {
    log_info(kTarget, "Core already running, stopping first...");
    stop_locked();
  }
  log_info(kTarget, "Starting Mihomo core via sidecar");
  if (auto usable = check_config_for_core(config); !usable) return usable;
  const std::filesystem::path folder = config.has_parent_path() ? config.parent_path() : config;
  const std::string folder_text = path_to_text(folder);
  const std::string config_text = path_to_text(config);
  if (!global_app_handle()) {
    log_error(kTarget, "AppHandle not initialized");
    return fail(AppError::message("AppHandle not initialized"));
  }
  if (core.empty()) {
    const std::string reason = "no core executable was given";
    log_error(kTarget, "Failed to create sidecar command: " + reason);
    return fail(AppError::core_process(reason));
  }

  // A fresh secret for this start, and ports another program took since the file was written
  // moved to free ones; then the client points at the controller the core will answer on.
  auto endpoint = prepare_config_for_start(config);
  if (!endpoint) {
    log_error(kTarget, "Mihomo core failed to start: " + endpoint.error().message_text());
    return fail(std::move(endpoint.error()));
  }
  point_api_at(*endpoint);
  log_info(kTarget, "Using controller port from config: " + std::to_string(endpoint->port));

  note_loaded(config);
  clear_core_folder(folder);
  auto notice = std::make_shared<ExitNotice>();
  auto spawned = platform::spawn_sidecar(core, {"-d", folder_text, "-f", config_text},
                                         [notice](platform::ChildEvent event) { forward_sidecar_output(event, notice); });
  if (!spawned) {
    log_error(kTarget, "Failed to spawn sidecar: " + spawned.error());
    return fail(AppError::core_process(spawned.error()));
  }
  const std::uint32_t pid = (*spawned)->pid();
  log_info(kTarget, "Mihomo sidecar spawned with PID: " + std::to_string(pid));
  std::unique_ptr<platform::SidecarChild> replaced;
  {
    std::unique_lock lock(child_lock);
    replaced = std::exchange(child, std::move(*spawned));
    child_notice = notice;
  }
  // From here on the client talks to this child alone, the readiness checks included.
  set_own(OwnCore{pid, pid, notice, endpoint->proxy_port});
  if (replaced) {
    // A handle still held here belongs to a core nobody else can reach any more: end it.
    const std::uint32_t old_pid = replaced->pid();
    if (auto killed = replaced->kill(); killed) {
      log_info(kTarget, "Killed replaced sidecar (PID: " + std::to_string(old_pid) + ")");
    } else {
      log_warn(kTarget, "Failed to kill sidecar (PID: " + std::to_string(old_pid) + "): " + killed.error());
    }
  }

  log_info(kTarget, "Waiting for Mihomo core to become ready...");
  const auto wait_began = steady_clock::now();
  ReadyOutcome outcome = wait_ready(read_timings().ready_timeout, notice);
  std::optional<AppError> port_error;
  if (outcome.ready) {
    const auto left = std::chrono::duration_cast<milliseconds>(read_timings().ready_timeout -
                                                                 (steady_clock::now() - wait_began));
    if (auto held = wait_proxy_port(std::max(left, milliseconds(0))); !held) port_error = std::move(held.error());
  }
  if (port_error) {
    // A core that ended meanwhile failed for its own reason: that is the one to tell.
    if (auto exited = notice->peek()) {
      outcome = ReadyOutcome{false, exited};
      port_error.reset();
    }
  }
  if (outcome.ready && !port_error) {
    write_mode(CoreMode::Sidecar);
    log_info(kTarget, "Core mode set to Sidecar");
    {
      std::unique_lock lock(started_lock);
      started_at = now();
    }
    log_info(kTarget, "Mihomo core started successfully");
    owner.publish_endpoint();
    return {};
  }

  // Why it failed, as far as the core said so; its output holds no secrets.
  const std::string printed = notice->error_text();
  const AppError error = port_error          ? *port_error
                         : outcome.exited    ? AppError::runtime_plain_a(outcome.exited->code, printed)
                                             : AppError::runtime_plain_b(not_ready_details(read_timings().ready_timeout) +
                                                                      (printed.empty() ? "" : "\n" + printed));
  set_own(std::nullopt);
  log_error(kTarget, "Mihomo core failed to start: " + error.message_text());
  log_info(kTarget, "Cleaning up failed core process...");
  {
    std::unique_lock lock(child_lock);
    if (auto failed = std::exchange(child, nullptr)) {
      const std::uint32_t failed_pid = failed->pid();
      if (auto killed = failed->kill(); killed) {
        log_info(kTarget, "Killed failed sidecar (PID: " + std::to_string(failed_pid) + ")");
      } else {
        log_warn(kTarget, "Failed to kill sidecar (PID: " + std::to_string(failed_pid) + "): " + killed.error());
      }
    }
  }
  write_mode(CoreMode::NotRunning);
  log_info(kTarget, "Core mode reset to NotRunning");
  return fail(error);
}

void CoreManager::Impl::stop_locked() {
  const CoreMode current = read_mode();
  if (current == CoreMode::NotRunning) return;
  stop_count.fetch_add(1);
  log_info(kTarget, std::string("Stopping Mihomo core (mode: ") + core_mode_name(current) + ")...");
  // Nothing more is said to a core on its way out, nor to whatever takes its port after it.
  set_own(std::nullopt);
  if (current == CoreMode::Service) {
    std::shared_ptr<CoreServiceControl> control;
    {
      std::lock_guard lock(seams_lock);
      control = service;
    }
    auto stopped = control ? control->send_stop() : TextResult<void>(std::unexpected(std::string("no helper-service client")));
    if (!stopped) log_warn(kTarget, "Failed to stop core via service: " + stopped.error());
  } else if (current == CoreMode::Sidecar) {
    std::unique_lock lock(child_lock);
    if (auto old = std::exchange(child, nullptr)) {
      const std::uint32_t pid = old->pid();
      if (auto killed = old->kill(); killed) {
        log_info(kTarget, "Sidecar killed (PID: " + std::to_string(pid) + ")");
      } else {
        log_warn(kTarget, "Failed to kill sidecar (PID: " + std::to_string(pid) + "): " + killed.error());
      }
    }
  }
  write_mode(CoreMode::NotRunning);
  {
    std::unique_lock lock(started_lock);
    started_at.reset();
  }
  log_info(kTarget, "Mihomo core stopped");
}

Result<void> CoreManager::Impl::restart_locked(const std::filesystem::path& core, const std::filesystem::path& config,
                                               const CoreManager& owner) {
  log_info(kTarget, "Restarting Mihomo core...");
  {
    std::unique_lock lock(restart_lock);
    ++restart_count;
  }
  // A restart is a start from its stop on: the core is not gone for good in between.
  starting.store(true);
  stop_locked();
  std::this_thread::sleep_for(read_timings().restart_pause);
  return start_locked(core, config, owner);
}

Result<void> CoreManager::start(const std::filesystem::path& core, const std::filesystem::path& config) {
  std::lock_guard lifecycle(impl_->lifecycle);
  return impl_->start_locked(core, config, *this);
}

bool CoreManager::starting() const { return impl_->starting.load(); }
std::uint64_t CoreManager::start_count() const { return impl_->start_count.load(); }

Result<void> CoreManager::stop() {
  std::lock_guard lifecycle(impl_->lifecycle);
  impl_->stop_locked();
  return {};
}

Result<void> CoreManager::restart(const std::filesystem::path& core, const std::filesystem::path& config) {
  std::lock_guard lifecycle(impl_->lifecycle);
  return impl_->restart_locked(core, config, *this);
}

Result<void> CoreManager::try_restart(const std::filesystem::path& core, const std::filesystem::path& config,
                                      std::uint32_t max_restarts) {
  // Held across the check and the restart, so two callers that see the core down at the same
  // moment restart it once and count once each, never past the limit.
  std::lock_guard lifecycle(impl_->lifecycle);
  if (restart_count() >= max_restarts) return fail(AppError::runtime_plain_a());
  return impl_->restart_locked(core, config, *this);
}

Result<bool> CoreManager::try_restart_unless_stopped(const std::filesystem::path& core,
                                                    const std::filesystem::path& config, std::uint32_t max_restarts,
                                                    std::uint64_t stops_seen) {
  // Read under the lifecycle lock: a stop that is under way has finished and counted itself.
  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->stop_count.load() != stops_seen) return false;
  if (restart_count() >= max_restarts) return fail(AppError::runtime_plain_a());
  auto restarted = impl_->restart_locked(core, config, *this);
  if (!restarted) return fail(std::move(restarted.error()));
  return true;
}

Result<bool> CoreManager::try_restart_in_service_unless_stopped(std::uint64_t stops_seen, std::uint32_t max_restarts) {
  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->stop_count.load() != stops_seen) return false;
  if (restart_count() >= max_restarts) return fail(AppError::runtime_plain_a());
  std::shared_ptr<CoreServiceControl> control;
  {
    std::lock_guard lock(impl_->seams_lock);
    control = impl_->service;
  }
  if (!control) return fail(AppError::core_process("no helper-service client"));
  log_info(kTarget, "Restarting Mihomo core via service...");
  {
    std::unique_lock lock(impl_->restart_lock);
    ++impl_->restart_count;
  }
  impl_->start_count.fetch_add(1);
  impl_->starting.store(true);
  struct StartEnds {
    std::atomic<bool>& flag;
    ~StartEnds() { flag.store(false); }
  } start_ends{impl_->starting};
  impl_->stop_locked();  // STOP through the service: whatever is left of the lost core goes
  std::this_thread::sleep_for(impl_->read_timings().restart_pause);
  std::optional<std::uint16_t> proxy_port;
  if (const auto config = active_config()) {
    // As every start: a fresh secret, and the ports another program took meanwhile moved.
    auto endpoint = prepare_config_for_start(*config);
    if (!endpoint) return fail(std::move(endpoint.error()));
    impl_->point_api_at(*endpoint);
    proxy_port = endpoint->proxy_port;
    impl_->note_loaded(*config);
  }
  if (auto started = control->send_start_again(); !started) return fail(AppError::core_process(started.error()));
  const auto stop_again = [&] {
    impl_->set_own(std::nullopt);
    if (auto stopped = control->send_stop(); !stopped) log_warn(kTarget, "Failed to stop core via service: " + stopped.error());
  };
  if (auto owned = own_service_core(proxy_port); !owned) {
    stop_again();
    return fail(std::move(owned.error()));
  }
  const milliseconds timeout = impl_->read_timings().ready_timeout;
  if (!impl_->wait_ready(timeout, nullptr).ready) {
    stop_again();
    return fail(AppError::runtime_plain_b(impl_->not_ready_details(timeout)));
  }
  if (auto held = impl_->wait_proxy_port(timeout); !held) {
    stop_again();
    return fail(std::move(held.error()));
  }
  impl_->write_mode(CoreMode::Service);
  {
    std::unique_lock lock(impl_->started_lock);
    impl_->started_at = impl_->now();
  }
  publish_endpoint();
  log_info(kTarget, "Mihomo core restarted via service");
  return true;
}

void CoreManager::mark_service_started() {
  std::lock_guard lifecycle(impl_->lifecycle);
  impl_->write_mode(CoreMode::Service);
  {
    std::unique_lock lock(impl_->started_lock);
    impl_->started_at = impl_->now();
  }
  publish_endpoint();
}

Result<void> CoreManager::own_service_core(std::optional<std::uint16_t> proxy_port) {
  std::shared_ptr<CoreServiceControl> control;
  {
    std::lock_guard lock(impl_->seams_lock);
    control = impl_->service;
  }
  if (!control) return fail(AppError::core_process("no helper-service client"));
  auto pid = control->query_core_pid();
  if (!pid) return fail(AppError::core_process("The helper service does not say which process runs the core: " + pid.error()));
  const platform::ServiceCoreHolders holders = platform::service_core_holders(*pid);
  impl_->set_own(OwnCore{holders.controller, holders.proxy_port, nullptr, proxy_port});
  return {};
}

Result<void> CoreManager::wait_for_proxy_port(milliseconds timeout) const { return impl_->wait_proxy_port(timeout); }

void CoreManager::mark_service_stopped() {
  std::lock_guard lifecycle(impl_->lifecycle);
  impl_->set_own(std::nullopt);
  if (impl_->read_mode() != CoreMode::NotRunning) impl_->stop_count.fetch_add(1);
  impl_->write_mode(CoreMode::NotRunning);
  std::unique_lock lock(impl_->started_lock);
  impl_->started_at.reset();
}

std::uint64_t CoreManager::stop_count() const { return impl_->stop_count.load(); }

void CoreManager::publish_endpoint() const {
  auto [base_url, secret] = get_api_endpoint();
  point_emitters_at(base_url, secret);
}

void CoreManager::set_timings(const CoreTimings& timings) {
  std::lock_guard lock(impl_->seams_lock);
  impl_->timings = timings;
}

CoreTimings CoreManager::timings() const { return impl_->read_timings(); }

void CoreManager::set_service_control(std::shared_ptr<CoreServiceControl> control) {
  std::lock_guard lock(impl_->seams_lock);
  impl_->service = std::move(control);
}

void CoreManager::set_clock(const Clock& clock) {
  std::lock_guard lock(impl_->seams_lock);
  impl_->clock = &clock;
}

}  // namespace pelio
