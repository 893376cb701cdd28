#pragma once
// CoreManager: the one owner of the running proxy core. It knows how the core runs (as our own
// child process, through the helper service, or not at all), holds the child, the moment of the
// last successful start, the configuration file in use, a restart count and the controller
// client every other part of the client talks to the core through.
//
// Each field has its own read-write lock and no operation holds two of them at once. Starts,
// stops and restarts are additionally serialised against each other by one lifecycle lock, so
// two concurrent starts can never leave two cores behind; readers (status, liveness, get_api)
// never take it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api.h"
#include "state/app_state.h"  // CoreMode, CoreStatus and their text forms
#include "utils/app_error.h"
#include "utils/clock.h"

namespace pelio {

// Every wait of the core's life cycle. Production uses the defaults; tests shorten them.
struct CoreTimings {
  std::chrono::milliseconds ready_timeout{15'000};   // readiness after a start
  std::chrono::milliseconds first_pause{100};        // after the first failed health check
  std::chrono::milliseconds longest_pause{2'000};    // the pause doubles up to this
  std::chrono::milliseconds restart_pause{500};      // between stop and start in a restart
  std::chrono::milliseconds api_ready_default{5'000};  // wait_api_ready without timeoutMs
  std::chrono::milliseconds api_ready_pause{200};      // between wait_api_ready's checks
};

// What the manager needs of the helper service: stop the core it runs, and start it again as
// the service-mode start had it started (the crash recovery's restart).
class CoreServiceControl {
 public:
  virtual ~CoreServiceControl() = default;
  // Sends STOP; the error is the pipe client's text.
  virtual TextResult<void> send_stop() = 0;
  // Sends START with the configuration and core of the start that installed this control.
  virtual TextResult<void> send_start_again() = 0;
  // The process id of the core the service runs for this account (STATUS); the error says why
  // there is none.
  virtual TextResult<std::uint32_t> query_core_pid() = 0;
};

// How the last child core ended, as far as it was seen: its exit code or signal and the last
// line it printed (empty when it printed none).
struct CoreExit {
  std::optional<int> code;
  std::optional<int> signal;
  std::string last_line;
};

// A node chosen in a group of the running core, as the page chose it.
struct GroupSelection {
  std::string group;
  std::string proxy;
};

class CoreManager {
 public:
  // The process-wide instance, created on first use.
  static CoreManager& instance();

  CoreManager();
  ~CoreManager();
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  // --- state -----------------------------------------------------------------------------
  CoreStatus get_status() const;
  // Mode is not NotRunning and the controller's health check succeeds.
  bool is_alive() const;
  // A copy of the controller client (the HTTP client itself is shared).
  CoreApi get_api() const;
  std::pair<std::string, std::optional<std::string>> get_api_endpoint() const;
  // Points the controller client at `base_url` with `secret`. Like every client the manager
  // makes, it talks to this client's own core alone (see client_for).
  void set_api(std::string_view base_url, std::optional<std::string> secret);
  // A controller client for `base_url` and `secret` (the live-event streams make their own) that
  // sends nothing, the secret least of all, to a listener that is not this client's own core:
  // the child of the last start while it has not ended, or the core the helper service runs for
  // this account. Whatever else holds the address, or anything while no core of this client
  // runs, gets no request; the request fails as a connect failure saying so.
  CoreApi client_for(std::string_view base_url, std::optional<std::string> secret) const;
  // The proxy port of the configuration this client's running core was started with (the
  // system proxy and the readiness probe use it, never what a controller answers); none while no
  // core of this client runs or its configuration names none.
  std::optional<std::uint16_t> own_proxy_port() const;
  // Whether this client's running core holds the listener on 127.0.0.1:`port` now.
  bool own_core_listens_on(std::uint16_t port) const;
  void set_active_config(const std::filesystem::path& config);
  std::optional<std::filesystem::path> active_config() const;
  CoreMode mode() const;
  std::uint32_t restart_count() const;
  // How many times a running core was stopped on request (stop, restart, the service-mode
  // stop). Counted when the stop begins, before the core goes, so whoever sees the core gone
  // can tell a stop that happened meanwhile from a core lost by itself.
  std::uint64_t stop_count() const;
  // Whether a start is under way (its readiness wait included), and how many starts have begun
  // in this process: whoever found the controller silent can tell a core that was starting.
  bool starting() const;
  std::uint64_t start_count() const;
  // The process id of the sidecar child held now, if any.
  std::optional<std::uint32_t> child_pid() const;
  // How the sidecar child of the last start ended, waiting up to `wait` for its end to be
  // seen; none when it has not ended (or no child was started).
  std::optional<CoreExit> last_exit(std::chrono::milliseconds wait) const;

  // The choices made in the running core's groups since its configuration was last loaded, the
  // latest of each group last: a core started again after a crash is given them back.
  void remember_selection(std::string_view group, std::string_view proxy);
  std::vector<GroupSelection> selections() const;
  void forget_selections();

  // --- the configuration the running core loaded -------------------------------------------
  // Records `config` with a digest of its text as it is now, as the file a core is about to read
  // (a start, a restart, a reload). Taken before the core reads it: a file that changes after
  // this counts as changed.
  void note_config_loaded(const std::filesystem::path& config);
  // Whether `config` (the file a start would use now) differs from what the running core loaded:
  // another path, another text, a file that cannot be read, or nothing recorded. False while no
  // core runs.
  bool config_differs_from_loaded(const std::filesystem::path& config) const;
  // Has the running core load `config` again (PUT /configs; `force` also takes its listening
  // ports) and records it as loaded. When the core refuses it, what it had stays recorded. The
  // error is the controller client's.
  Result<void> reload_config(const std::filesystem::path& config, bool force);

  // --- life cycle ------------------------------------------------------------------------
  // Starts the core as our child: `core` is the executable found by find_mihomo_binary,
  // `config` the configuration file (its folder becomes the core's "-d" folder).
  Result<void> start(const std::filesystem::path& core, const std::filesystem::path& config);
  // Stops the core in whatever mode it runs; never fails.
  Result<void> stop();
  // Counts one restart, stops, pauses, starts again.
  Result<void> restart(const std::filesystem::path& core, const std::filesystem::path& config);
  // restart unless `max_restarts` restarts already happened in this process.
  Result<void> try_restart(const std::filesystem::path& core, const std::filesystem::path& config,
                           std::uint32_t max_restarts);
  // try_restart for a core that was lost while it should be running: when a stop on request
  // happened since stop_count() read `stops_seen` (checked once the lifecycle lock is held, so a
  // stop under way has finished), nothing is restarted and the answer is false.
  Result<bool> try_restart_unless_stopped(const std::filesystem::path& core, const std::filesystem::path& config,
                                          std::uint32_t max_restarts, std::uint64_t stops_seen);
  // The same for a core the helper service ran: STOP, the restart pause, START again through the
  // service control with the same configuration and core, then the readiness wait; the mode is
  // Service again on success. A core that does not come up is sent STOP (the mode stays
  // NotRunning) and the error says why. Refused, as try_restart is, once `max_restarts` restarts
  // happened in this process.
  Result<bool> try_restart_in_service_unless_stopped(
      std::uint64_t stops_seen, std::uint32_t max_restarts = std::numeric_limits<std::uint32_t>::max());
  // Health checks of the current client, paced 100 ms doubling to 2 s, until `timeout`.
  Result<void> wait_for_ready(std::chrono::milliseconds timeout) const;

  // For the service-mode start and stop, which live with the helper-service client: record
  // that the helper service now runs the core (mode Service, start time now) or no longer does.
  void mark_service_started();
  void mark_service_stopped();
  // For the service-mode start, once START succeeded: the core the service runs for this account
  // (its process as the installed service control names it, and the process that holds its
  // controller, platform/listener_owner.h) becomes the one the client talks to.
  Result<void> own_service_core(std::optional<std::uint16_t> proxy_port);
  // Waits within `timeout` until this client's core holds its proxy port (own_proxy_port); the
  // error names the port another program holds.
  Result<void> wait_for_proxy_port(std::chrono::milliseconds timeout) const;

  // Tells the live-event emitters which controller address and secret are in use (the
  // current client's). Called after every successful start; the service-mode start calls it too.
  void publish_endpoint() const;

  // --- seams ---------------------------------------------------------------------------------
  void set_timings(const CoreTimings& timings);
  CoreTimings timings() const;
  void set_service_control(std::shared_ptr<CoreServiceControl> control);
  // Where the uptime's monotonic time comes from; `clock` must outlive the manager.
  void set_clock(const Clock& clock);
  // Tests: a core the test started itself (process `pid`, proxy port `proxy_port`) counts as this
  // client's own while no start has put one in place; none takes it back.
  void set_stand_in_core(std::optional<std::uint32_t> pid, std::optional<std::uint16_t> proxy_port = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Same as CoreManager::instance().
CoreManager& core_manager();

// --- core executable and configuration paths ---------------------------------------------

// Which form of the executable search: the core commands' form ends when the data folder is
// unknown; the core module's form (TUN switch) goes on without it.
enum class BinarySearchForm { Commands, Module };

// The first present candidate: beside the program, its "sidecar", "bin", "../Resources" and
// "../Resources/bin" folders; in development builds then the development folders.
Result<std::filesystem::path> find_mihomo_binary(BinarySearchForm form = BinarySearchForm::Commands);

// runtime.yaml, else sub.yaml (both in the data folder), each only as a file of the account's own
// (utils/private_file.h, own_file_exists), else mihomo/config.yaml.
Result<std::filesystem::path> get_config_path();

// The core reads the configuration it is started or reloaded with by its path: it is given only
// what is the account's own (own_file_exists: the data folder may hold what another account left
// there while it was open; once the folder is the account's alone, nobody else can swap the
// file). E3003 with the configuration's path when nothing is there, else with the refusal
// ("Refused file PATH: ...").
Result<void> check_config_for_core(const std::filesystem::path& config);

// The core started as the client's child takes more than its configuration from the folder it
// runs in, and writes there by name: its stored group choices (cache.db), its country databases,
// the provider files a subscription names. Before each start there, whatever another account left
// anywhere in that folder while it was open (a link, a pipe, a file or folder of its own) is taken
// out of the way (remove_foreign_entries, utils/private_file.h), so the core makes, downloads or
// writes its own; each own folder in it is closed to other accounts. Only the data folder and
// what is below it are cleared: false, with nothing touched, for a folder elsewhere. True when
// nothing of that kind is left there.
bool clear_core_folder(const std::filesystem::path& folder);

// Tests point the search at a temporary program folder (nullopt: the running program's).
void set_program_folder_override(std::optional<std::filesystem::path> folder);

}  // namespace pelio
