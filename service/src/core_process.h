#pragma once
// The one proxy core the service runs for its clients, held in one slot under one lock: START
// fills the slot (after ending the core it held), STOP and the service's stop empty it, and so
// does the core's own end: a watcher reaps a core that ended by itself (killed, crashed) at once,
// so STATUS says it stopped and another account may start its own. When a core is ended, the
// folder the service made for its account goes with it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/relay_support.h"
#include "utils/app_error.h"

namespace pelio::helper {

namespace relay {
class ControllerRelay;
}

// The largest configuration the service takes for a core.
inline constexpr std::size_t max_config_bytes = 32 * 1024 * 1024;

// What an account's core may keep in its folder beside its configuration (providers, rule sets,
// its cache), and how many files and folders: the folder is a file system of that size
// (platform/bounded_folder.h), so neither the core nor any other process of the account can fill
// the machine's /run through it.
inline constexpr std::uint64_t core_folder_room = 64u << 20;
inline constexpr std::uint64_t core_folder_entries = 16384;

// The bound of an account's folder for a configuration of `config_bytes`.
std::uint64_t core_folder_bytes(std::size_t config_bytes);

// The whole environment a core starts with; nothing of the service's own (systemd's notify
// socket and invocation id among it) passes on.
std::vector<std::string> core_environment(const std::filesystem::path& folder);

// The core the slot holds: its process id and the account that started it.
struct HeldCore {
  std::uint32_t pid = 0;
  std::uint32_t owner_uid = 0;
};

// What the socket server and the life cycle need of the core's owner.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  // Starts the core at `core_path` with the configuration at `config_path` for the client
  // `caller_uid`; fails with the text the client gets after "ERR|".
  virtual TextResult<void> start_core(const std::string& config_path, const std::string& core_path,
                                      std::uint32_t caller_uid) = 0;
  // STOP of the client `caller_uid`: ends the held core unless another account started it
  // (root may end any); fails with the text the client gets after "ERR|".
  virtual TextResult<void> stop_core(std::uint32_t caller_uid) = 0;
  // Ends the held core, if any, and waits for it; never fails. The service's own stop.
  virtual void stop_core_process() = 0;
  // The held core, whether or not it still runs.
  virtual std::optional<HeldCore> held_core() = 0;
  std::optional<std::uint32_t> held_pid() {
    const auto held = held_core();
    if (!held) return std::nullopt;
    return held->pid;
  }
};

// How long a core that does not say its controller listens must stay alive before START calls it
// started: a core refuses a bad configuration, a taken port or a missing file well within it.
inline constexpr std::chrono::milliseconds default_core_readiness_time{2000};

// How long the end of a core waits for its output pipes to close once its tree is ended, so its
// last line is read before START's refusal quotes it.
inline constexpr std::chrono::milliseconds core_output_drain_time{2000};

// How often, while a core runs, the service reaps what the core's tree left behind and has
// ended since (a zombie holds a process id of its account until then).
inline constexpr std::chrono::milliseconds orphan_reap_interval{250};

// The text that STOP and START get while another account's core runs.
inline constexpr std::string_view core_of_another_account_text =
    "The running core was started by another account; only that account or root may stop or replace it";

// Nothing the caller controls is opened by the service once the core is started: the
// configuration is read once, through the descriptor that was checked (a regular file of the
// caller's, any file for root, at most max_config_bytes), and written into a folder of the
// service's (one per account, under `runtime_folder`, root's alone all the way up). The core
// gets that copy and that folder, with the country database linked in from one copy the
// service keeps in `runtime_folder` (refreshed when the shipped one changes).
// An account's core runs as that account (Linux; its ids and groups, CAP_NET_ADMIN alone for
// TUN, /proc/sys read-only), in that folder handed over to it (a file system of its own of
// core_folder_bytes): whatever its configuration or a later call through its controller asks,
// it reaches no file the account could not, no port below 1024 and no network setting of the
// machine. Root's core runs with root's rights. Every core starts with core_environment and no
// descriptor of the service's but its output pipes.
// Where an account's core runs with the service's rights instead (Windows), the account never
// reaches the core's controller: the core gets a controller address and secret of the service's,
// and the relay (relay/controller_relay.h) serves the account's address and secret, refusing what
// would widen the core's reach.
// START answers success only once the core runs: it said its controller listens, or it is still
// alive after the readiness time; a core that ended before is refused with its exit (code or
// signal) and its last line of output (of its error output, if it wrote any). Each core leads a
// session of its own, so nothing it starts can hide in the service's process group, and the
// service is the reaper of its orphans (Linux): ending a core (STOP, a START that replaces it,
// the service's stop, its own end) ends its group and then kills and reaps every process the
// core left behind, whatever group or session it moved to; while the core runs, those that end
// are reaped as they end.
class CoreProcessSlot final : public CoreControl {
 public:
  // `service_folder`: the folder of the service's own program, the only place a core is run
  // from. `runtime_folder`: where the accounts' folders are made; empty: "run" in
  // `service_folder`. `relay_controller`: whether an account's core that runs with the service's
  // rights is steered through the relay.
  explicit CoreProcessSlot(std::filesystem::path service_folder, std::filesystem::path runtime_folder = {},
                           bool relay_controller = platform::core_controller_is_relayed());
  // Ends the held core, as the service's stop does.
  ~CoreProcessSlot() override;
  CoreProcessSlot(const CoreProcessSlot&) = delete;
  CoreProcessSlot& operator=(const CoreProcessSlot&) = delete;

  TextResult<void> start_core(const std::string& config_path, const std::string& core_path,
                              std::uint32_t caller_uid) override;
  TextResult<void> stop_core(std::uint32_t caller_uid) override;
  void stop_core_process() override;
  std::optional<HeldCore> held_core() override;

  // The folder the core of `uid` runs in.
  std::filesystem::path account_folder(std::uint32_t uid) const;

  // The readiness time of the next STARTs (default_core_readiness_time).
  void set_readiness_time(std::chrono::milliseconds time) { readiness_time_ = time; }

 private:
  TextResult<std::string> read_config(const std::string& config_path, std::uint32_t caller_uid) const;
  TextResult<std::unique_ptr<platform::HeldProgram>> check_core(const std::string& core_path) const;
  bool runtime_folder_is_root_only() const;
  TextResult<std::filesystem::path> prepare_account_folder(std::uint32_t uid, const std::string& config,
                                                           const std::optional<platform::AccountIdentity>& account) const;
  // The runtime folder's copy of a country database file, made or refreshed from the shipped
  // one when that changed; nothing when none is shipped or it cannot be made.
  std::optional<std::filesystem::path> shared_copy(std::string_view name) const;
  void remove_account_folder(std::uint32_t uid) const;
  // Ends the held core and its whole tree, waits for it and removes its account's folder; the
  // lock is held. Returns how many of its processes could not be ended (0: all are gone).
  std::size_t end_held_core();
  // The watcher's thread: waits for the held core's end and, when nobody ended it, empties the
  // slot.
  void watch();

  std::filesystem::path service_folder_;
  std::filesystem::path runtime_folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<platform::ChildProcess> held_;
  std::uint32_t held_owner_ = 0;
  bool stopping_ = false;
  std::thread watcher_;  // from the first start on
  bool relay_controller_;
  std::chrono::milliseconds readiness_time_ = default_core_readiness_time;
  // The relay of the held core, and the box through which its output reader tells the relay where
  // the core's own controller listens (the reader may outlive both).
  struct Announcement;
  std::unique_ptr<relay::ControllerRelay> relay_;
  std::shared_ptr<Announcement> announcement_;
};

// Body of one output-reader thread: logs every line of `stream` that is valid UTF-8 as a core
// line starting with `label`, skips the others, and ends at the end of the stream. The lines
// count against the account `owner_uid` whose core printed them, as its requests do. `on_line`,
// when given, sees every line ended by a line feed, and the unended rest at the end.
void core_output_reader(std::unique_ptr<platform::OutputStream> stream, const std::string& label,
                        std::uint32_t owner_uid, std::function<void(std::string_view)> on_line = {});

}  // namespace pelio::helper
