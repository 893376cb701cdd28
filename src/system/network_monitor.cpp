#include "system/network_monitor.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "events/event_names.h"
#include "system/adapter_source.h"
#include "system/loop_timer.h"
#include "system/proxy_control.h"
#include "system/proxy_guard.h"
#include "system/tun_manager.h"
#include "system/tun_switch.h"
#include "utils/stop_channel.h"
#include "utils/app_handle.h"
#include "utils/clock.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "pelio_lib::system::network";
constexpr std::chrono::milliseconds first_wait = 3s;
constexpr std::chrono::milliseconds check_period = 5s;
constexpr std::chrono::milliseconds settle_wait = 2s;
constexpr std::uint32_t restart_attempt_limit = 3;

struct StateCell {
  std::mutex lock;
  std::optional<NetworkMonitorState> value;
};

struct MonitorRecord {
  std::shared_ptr<StateCell> state = std::make_shared<StateCell>();
  StopSlot stop_signal;
};

// Never freed: the loop may still be finishing while static objects are destroyed.
MonitorRecord& record() {
  static MonitorRecord* monitor = new MonitorRecord;
  return *monitor;
}

NetworkMonitorState snapshot() {
  NetworkMonitorState state;
  state.last_interface_count = count_active_interfaces();
  state.last_gateway = current_gateway();
  return state;
}

// A core the helper service ran (TUN) is started again by the service, with its rights, as the
// crash recovery does; as our own child it could not open the TUN device. False when the core
// was stopped on request since `stops_seen` (nothing is restarted then).
Result<bool> restart_core(bool service_mode, std::uint64_t stops_seen) {
  if (service_mode) return core_manager().try_restart_in_service_unless_stopped(stops_seen, restart_attempt_limit);
  auto core = find_mihomo_binary();
  if (!core) return fail(core.error());
  auto config = get_config_path();
  if (!config) return fail(config.error());
  if (auto restarted = core_manager().try_restart(*core, *config, restart_attempt_limit); !restarted) {
    return fail(std::move(restarted.error()));
  }
  return true;
}

class MonitorLoop : public std::enable_shared_from_this<MonitorLoop> {
 public:
  MonitorLoop(std::shared_ptr<StateCell> state, std::shared_ptr<AppHandle> app, StopReceiver stop,
              std::shared_ptr<LoopTimer> timer)
      : state_(std::move(state)), app_(std::move(app)), stop_(std::move(stop)), timer_(std::move(timer)) {}

  // The first wait does not watch the stop channel; a stop sent during it ends the loop at the
  // first wait that does. The system's change reports are taken from the start, so a change
  // during the first wait is looked at after it.
  void begin() {
    std::weak_ptr<MonitorLoop> weak = weak_from_this();
    watch_ = adapter_source()->watch_changes([weak] {
      if (auto self = weak.lock()) self->on_change();
    });
    if (watch_) stop_.on_ready([self = shared_from_this()] { self->on_stop(); });
    wait_then(*timer_, first_wait, [self = shared_from_this()] { self->wait(); });
  }

 private:
  // With the system's change reports the loop sleeps until one comes, then gathers for the
  // check period (a network coming up reports its link and each address apart) and compares
  // once; without them it looks at the adapters every check period.
  void wait() {
    if (!watch_) {
      wait_or_stop(*timer_, check_period, stop_, [self = shared_from_this()](bool stopped) {
        if (stopped) {
          self->stopped();
        } else {
          self->check();
        }
      });
      return;
    }
    std::unique_lock lock(mutex_);
    if (stop_seen_) {
      lock.unlock();
      stopped();
      return;
    }
    if (!change_seen_) {
      idle_ = true;
      return;
    }
    change_seen_ = false;
    lock.unlock();
    gather();
  }

  // On the watch's thread.
  void on_change() {
    std::unique_lock lock(mutex_);
    change_seen_ = true;
    if (!idle_) return;  // a check or a gathering is under way: it looks again when it ends
    idle_ = false;
    change_seen_ = false;
    lock.unlock();
    gather();
  }

  // On whichever thread sends the stop.
  void on_stop() {
    std::unique_lock lock(mutex_);
    stop_seen_ = true;
    if (!idle_) return;  // the running step ends the loop when it ends
    idle_ = false;
    lock.unlock();
    Runtime::instance().spawn([self = shared_from_this()] { self->stopped(); });
  }

  void gather() {
    wait_then(*timer_, check_period, [self = shared_from_this()] {
      bool stop;
      {
        std::lock_guard lock(self->mutex_);
        stop = self->stop_seen_;
      }
      if (stop) {
        self->stopped();
      } else {
        self->check();
      }
    });
  }

  void stopped() {
    log_debug(log_target, "[NetworkMonitor] Received stop signal");
    exited();
  }

  void exited() {
    stop_.on_ready(nullptr);  // the channel's callback holds this loop
    watch_.reset();           // waits for a report under way
    log_debug(log_target, "[NetworkMonitor] Monitor loop exited");
  }

  void check() {
    if (!note_change()) return;
    wait_then(*timer_, settle_wait, [self = shared_from_this()] {
      self->repair();
      self->wait();
    });
  }

  // Compares a new snapshot with the last one and keeps it; false when the loop goes on
  // waiting (nothing changed) or has ended (no monitor is wanted any more).
  bool note_change() {
    std::unique_lock lock(state_->lock);
    if (!state_->value) {
      lock.unlock();
      exited();
      return false;
    }
    NetworkMonitorState now = snapshot();
    NetworkMonitorState& last = *state_->value;
    if (now.last_interface_count == last.last_interface_count && now.last_gateway == last.last_gateway) {
      lock.unlock();
      wait();
      return false;
    }
    log_info(log_target, "[NetworkMonitor] Network change detected: interfaces " +
                             std::to_string(last.last_interface_count) + " -> " +
                             std::to_string(now.last_interface_count) + ", gateway " +
                             gateway_debug_text(last.last_gateway) + " -> " + gateway_debug_text(now.last_gateway));
    last = std::move(now);
    return true;
  }

  void repair() {
    CoreManager& core = core_manager();
    // Read before the core is looked at: a stop on request after this is not undone.
    const std::uint64_t stops_seen = core.stop_count();
    if (core.is_alive()) {
      log_info(log_target, "[NetworkMonitor] Core still alive after network change");
      if (auto closed = core.get_api().delete_all_connections(); !closed) {
        log_warn(log_target, "[NetworkMonitor] Failed to close stale connections: " + closed.error().message_text());
      }
      return;
    }
    // A core the user stopped stays stopped: a network change is no reason to start it.
    const CoreMode mode = core.mode();
    if (mode == CoreMode::NotRunning) {
      log_info(log_target, "[NetworkMonitor] No core running, nothing to repair");
      return;
    }
    log_warn(log_target, "[NetworkMonitor] Core not alive after network change, triggering restart");
    // Whether the client was keeping the system proxy on, as the user left it before the core
    // died; a proxy the user switched off stays off.
    const bool proxy_wanted = proxy_guard_target().has_value();
    const bool service_mode = mode == CoreMode::Service;
    auto restarted = restart_core(service_mode, stops_seen);
    if (!restarted) {
      log_error(log_target, "[NetworkMonitor] Failed to restart core: " + restarted.error().message_text());
      // What is left of the service's core is stopped (STOP; a failed start has sent it
      // already): its TUN device goes with it, and TUN is no longer said on.
      if (service_mode) {
        (void)core.stop();
        TunManager::instance().set_enabled(false);
        tun_mode_lost_with_core();
      }
      report_core_down();
      return;
    }
    if (!*restarted) {
      log_info(log_target, "[NetworkMonitor] No core running, nothing to repair");
      return;
    }
    log_info(log_target, "[NetworkMonitor] Core restarted after network change");
    if (!proxy_wanted) {
      log_info(log_target, "[NetworkMonitor] System proxy was not enabled, leaving it off");
      return;
    }
    if (auto applied = apply_system_proxy(); !applied) {
      log_error(log_target, "[NetworkMonitor] Failed to re-enable system proxy: " + applied.error());
    }
  }

  void report_core_down() {
    if (!app_) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        system_clock_source().now().time_since_epoch());
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["connected"] = false;
    payload["coreRunning"] = false;
    payload["timestamp"] = static_cast<std::int64_t>(now.count());
    app_->emit(events::core_status_change, payload.dump());
  }

  std::shared_ptr<StateCell> state_;
  std::shared_ptr<AppHandle> app_;
  StopReceiver stop_;
  std::shared_ptr<LoopTimer> timer_;
  std::shared_ptr<void> watch_;
  std::mutex mutex_;
  bool idle_ = false;         // waiting for a change report, no timer set
  bool change_seen_ = false;  // a report came while a step was under way
  bool stop_seen_ = false;
};

}  // namespace

bool is_considered_adapter(const std::string& name) {
  return !name.starts_with("lo") && !name.starts_with("tun") && !name.starts_with("utun");
}

std::size_t count_active_interfaces() {
  auto adapters = adapter_source()->adapters();
  if (!adapters) return 0;
  std::size_t count = 0;
  for (const auto& adapter : *adapters) {
    if (is_considered_adapter(adapter.name) && !adapter.addresses.empty()) ++count;
  }
  return count;
}

std::optional<std::string> current_gateway() {
  auto adapters = adapter_source()->adapters();
  if (!adapters) return std::nullopt;
  for (const auto& adapter : *adapters) {
    if (!is_considered_adapter(adapter.name)) continue;
    for (const auto& address : adapter.addresses) {
      if (address.ipv4) return adapter.name + ":" + address.text;
    }
  }
  return std::nullopt;
}

std::string gateway_debug_text(const std::optional<std::string>& gateway) {
  return gateway ? "Some(" + debug_quoted(*gateway) + ")" : "None";
}

void start_network_monitor(std::shared_ptr<AppHandle> app) {
  MonitorRecord& monitor = record();
  monitor.stop_signal.fire();
  {
    std::lock_guard lock(monitor.state->lock);
    monitor.state->value.reset();
  }
  log_info(log_target, "[NetworkMonitor] Stopped");
  auto [sender, receiver] = make_stop_channel();
  monitor.stop_signal.store(std::move(sender));
  NetworkMonitorState first = snapshot();
  {
    std::lock_guard lock(monitor.state->lock);
    monitor.state->value = std::move(first);
  }
  auto loop = std::make_shared<MonitorLoop>(monitor.state, std::move(app), std::move(receiver), system_loop_timer());
  loop->begin();
  log_info(log_target, "[NetworkMonitor] Started");
}

}  // namespace pelio
