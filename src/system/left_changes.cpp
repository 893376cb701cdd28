/*
 * Takes back, at start, the system changes an earlier run recorded and never marked as restored.
 * The run lock comes first, then the record is loaded, and only if a change is still open are the
 * proxy and then the helper service's core dealt with. The two steps are independent: trouble with
 * the proxy is logged and the core is still looked at. A proxy record is closed once its outcome
 * is settled, and stays open when switching off failed.
 */
#include "system/left_changes.h"

#include <algorithm>
#include <mutex>

#include "core/manager.h"
#include "platform/left_system_proxy.h"
#include "platform/run_lock.h"
#include "state/encrypted_app_data.h"
#include "state/file.h"
#include "system/system_proxy.h"
#include "utils/debug_text.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/private_file.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::left_changes";
constexpr std::string_view run_lock_name = ".run.lock";

// Held from the start that takes it until the process ends.
struct HeldRunLock {
  // The lock file's path, kept so that a later call can tell whether the held lock belongs to the
  // data folder now in use.
  std::filesystem::path file;
  std::unique_ptr<platform::RunLock> lock;
};

// True when this process holds the data folder's run lock (now or since an earlier call).
bool hold_run_lock() {
  static std::mutex mutex;
  static HeldRunLock held;
  std::lock_guard lock(mutex);
  auto folder = get_app_data_dir();
  if (!folder) return false;
  const auto file = *folder / std::string(run_lock_name);
  // A repeated call for the same folder is answered from the lock already held, without taking it
  // again.
  if (held.lock && held.file == file) return true;
  if (auto made = create_private_folder(*folder); !made) return false;
  auto taken = platform::RunLock::take(file);
  if (!taken) {
    log_warn(log_target, "Cannot take the run lock " + path_debug_text(file) + ": " + taken.error());
    return false;
  }
  // Three results are told apart: an error above, an empty pointer when another run holds the
  // lock, and otherwise the lock itself.
  if (!*taken) {
    log_info(log_target, "Another run of the client uses this data folder: what it switched on stays as it is");
    return false;
  }
  held = HeldRunLock{file, std::move(*taken)};
  return true;
}

// Closes all open records of the type at once, not a single one. If that cannot be saved, the file
// may still show them open, and the next start looks at them again.
void mark_restored(const ModificationType& type, AppDataStore& store) {
  if (auto marked = mark_modification_restored(type, store); !marked) {
    log_warn(log_target, "Failed to record the change as taken back: " + marked.error().message_text());
  }
}

std::string address_text(const platform::OsProxySetting& setting) {
  return setting.host + ":" + std::to_string(setting.port);
}

void undo_left_proxy(platform::SystemProxy& proxy, AppDataStore& store) {
  // The loop walks a returned copy, so marking records as restored in the store does not disturb
  // it.
  for (const ModificationRecord& record : unrestored_modifications(system_proxy_change, store)) {
    const auto recorded = platform::parse_proxy_record(record.modified_value);
    if (!recorded) {
      log_warn(log_target, "A recorded system proxy setting cannot be read; left as it is");
      // Without a readable address there is nothing to compare the present setting with. The
      // record is closed all the same, or each later start would stop at it again.
      mark_restored(system_proxy_change, store);
      return;
    }
    const auto outcome = platform::switch_off_left_proxy(proxy, *recorded);
    using Kind = platform::LeftProxyOutcome::Kind;
    switch (outcome.kind) {
      case Kind::SwitchedOff:
        log_warn(log_target, "The system proxy an earlier run left on (" + address_text(*recorded) + ") is switched off");
        break;
      case Kind::AlreadyOff:
        log_info(log_target, "The system proxy an earlier run switched on is off already");
        break;
      case Kind::ChangedSince:
        log_info(log_target, "The system proxy was set to " + address_text(outcome.found) +
                                 " since an earlier run pointed it at " + address_text(*recorded) + ": left as it is");
        break;
      case Kind::Failed:
        // Still recorded: the next start tries again.
        log_warn(log_target, "Cannot switch off the system proxy an earlier run left on: " + outcome.error);
        return;
    }
    // Reached for a proxy switched off now, one already off and one changed since: in all three,
    // nothing of the earlier run's setting is left to undo.
    mark_restored(system_proxy_change, store);
  }
}

void stop_left_core(const ServiceModeOptions& options, AppDataStore& store) {
  // With no open record of a service core, the helper service is not contacted at all.
  if (unrestored_modifications(service_core_change, store).empty()) return;
  auto config = get_config_path();
  if (!config) {
    log_warn(log_target, "Cannot look for a core an earlier run left in the helper service: " +
                             config.error().message_text());
    return;
  }
  if (auto stopped = stop_left_service_core(*config, options); !stopped) {
    log_warn(log_target, "Cannot stop the core an earlier run left in the helper service: " +
                             stopped.error().message_text());
  }
}

}  // namespace

void undo_left_changes(const LeftChangesOptions& options) {
  // Must come before the record is read: the open changes of a client still running look just like
  // those left by one that died, and undoing them would cut its connection.
  if (!hold_run_lock()) return;
  AppDataStore& store = options.store ? *options.store : app_data_store();
  if (auto loaded = store.load(); !loaded) {
    log_warn(log_target, "Cannot read what an earlier run recorded: " + loaded.error().message_text());
    return;
  }
  const StateFileContent state = store.state();
  // Restored records stay in the list, so a list that is not empty does not by itself mean there
  // is work to do.
  const bool open = std::ranges::any_of(state.modifications, [](const ModificationRecord& r) { return !r.restored; });
  if (!open) return;
  // The flag decides only this log line. A record with clean_shutdown true and one change still
  // open, as when the proxy could not be released, is undone as well.
  if (!state.clean_shutdown) log_info(log_target, "The last run that changed the system ended without its clean-up");
  const auto proxy = options.proxy ? options.proxy : system_proxy_facility();
  // The proxy goes before the core, as in disconnect_everything, so that traffic is not sent to a
  // port that is about to close.
  undo_left_proxy(*proxy, store);
  stop_left_core(options.service, store);
}

}  // namespace pelio
