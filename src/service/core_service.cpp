#include "service/core_service.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "config/mihomo/config_files.h"  // path_exists
#include "config/mihomo/controller_access.h"
#include "core/controller_endpoint.h"
#include "core/manager.h"
#include "state/file.h"
#include "utils/debug_text.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::core::manager";

// The core's process id from STATUS's "Running|PID" (what the service tells the account whose
// core it runs).
TextResult<std::uint32_t> core_pid_of(const TextResult<std::string>& status) {
  if (!status) return std::unexpected(status.error());
  constexpr std::string_view running = "Running|";
  const std::string_view text = *status;
  if (!text.starts_with(running)) return std::unexpected("the service answered " + *status);
  std::uint32_t pid = 0;
  const std::string_view digits = text.substr(running.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid == 0) {
    return std::unexpected("the service answered " + *status);
  }
  return pid;
}

class PipeServiceControl final : public CoreServiceControl {
 public:
  PipeServiceControl(ServiceIpcOptions options, std::string config, std::string core)
      : client_(std::move(options)), config_(std::move(config)), core_(std::move(core)) {}
  TextResult<void> send_stop() override { return client_.send_stop(); }
  TextResult<void> send_start_again() override { return client_.send_start(config_, core_); }
  TextResult<std::uint32_t> query_core_pid() override { return core_pid_of(client_.query_status()); }

 private:
  ServiceIpcClient client_;
  std::string config_;
  std::string core_;
};

// The channel's requests block their thread: they run on the blocking pool.
template <typename F>
auto blocking(F fn) {
  return Runtime::instance().run_blocking(std::move(fn));
}

// Asks STATUS until the service says the core is stopped, stops answering, or `limit` passes.
void confirm_stopped(const ServiceIpcClient& client, const ServiceModeOptions& options) {
  const auto started = client.steady_now();
  while (client.steady_now() - started < options.stop_confirm) {
    const auto status = client.query_status();
    if (!status) {
      log_debug(log_target, "IPC status check failed (may be stopped): " + status.error());
      return;
    }
    if (status->starts_with("Stopped")) {
      log_info(log_target, "Core stopped confirmed via IPC");
      return;
    }
    log_debug(log_target, "Waiting for core to stop, current status: " + *status);
    client.sleep_for(options.status_pause);
  }
}

// A core in the helper service runs with TUN and the system's routes through it, and outlives a
// client that ends without stopping it: written down while it runs, so that the next start can
// stop it (system/left_changes.h).
void note_service_core(bool running) {
  auto noted = running ? record_modification(service_core_change, "core in the helper service",
                                             "TUN through the helper service's core")
                       : mark_modification_restored(service_core_change);
  if (!noted) log_warn(log_target, "Failed to record the helper service's core: " + noted.error().message_text());
}

}  // namespace

std::shared_ptr<CoreServiceControl> make_core_service_control(ServiceIpcOptions options,
                                                              const std::filesystem::path& config_path,
                                                              const std::filesystem::path& core_path) {
  return std::make_shared<PipeServiceControl>(std::move(options), path_to_text(config_path), path_to_text(core_path));
}

Result<void> start_via_service(CoreManager& manager, const std::filesystem::path& config_path,
                               const std::filesystem::path& core_path, const ServiceModeOptions& options) {
  if (manager.mode() != CoreMode::NotRunning) {
    log_info(log_target, "Core already running, stopping first...");
    if (auto stopped = manager.stop(); !stopped) return stopped;
  }
  log_info(log_target, "Starting Mihomo core via service", {{"config", path_debug_text(config_path)}});
  if (auto usable = check_config_for_core(config_path); !usable) return usable;
  if (!path_exists(core_path)) return fail(AppError::message("Mihomo binary not found: " + path_debug_text(core_path)));

  // The core will run with the service's rights: a fresh secret for this start, written into
  // the file before the core reads it, and ports another program took meanwhile moved.
  auto endpoint = prepare_config_for_start(config_path);
  if (!endpoint) return fail(std::move(endpoint.error()));

  const ServiceIpcClient client(options.ipc);
  manager.note_config_loaded(config_path);
  const auto started = blocking([&] { return client.send_start(path_to_text(config_path), path_to_text(core_path)); });
  if (!started) return fail(AppError::core_process(started.error()));
  // From now on the manager's own stop reaches this core through the same channel.
  manager.set_service_control(make_core_service_control(options.ipc, config_path, core_path));

  log_info(log_target, "Service mode: using controller port " + std::to_string(endpoint->port));
  manager.set_api(endpoint->base_url, endpoint->secret);
  manager.set_active_config(config_path);

  const auto failed = [&](Result<void> why) {
    log_error(log_target, "Mihomo core failed to start via service: " + why.error().message_text());
    manager.mark_service_stopped();  // whatever runs there is not talked to any more
    [[maybe_unused]] const auto ignored = blocking([&] { return client.send_stop(); });
    return why;
  };
  // The service's core for this account is the one the client talks to, the readiness checks
  // included: whatever else holds the controller address gets nothing.
  if (auto owned = blocking([&] { return manager.own_service_core(endpoint->proxy_port); }); !owned) {
    return failed(std::move(owned));
  }
  log_info(log_target, "Waiting for Mihomo core to become ready...");
  if (auto ready = manager.wait_for_ready(manager.timings().ready_timeout); !ready) return failed(std::move(ready));
  if (auto held = manager.wait_for_proxy_port(manager.timings().ready_timeout); !held) return failed(std::move(held));
  manager.mark_service_started();  // also hands the controller and its secret to the emitters
  note_service_core(true);
  log_info(log_target, "Core mode set to Service");
  log_info(log_target, "Mihomo core started successfully via service");
  return {};
}

namespace {

// TUN off through the core's controller, then STOP, then STATUS until the core is gone.
Result<void> stop_service_core(const CoreApi& api, const ServiceModeOptions& options) {
  // The core closes its TUN device while it still runs, so the system's routes go with it.
  const nlohmann::ordered_json tun_off = {{"tun", {{"enable", false}}}};
  if (auto patched = api.patch_configs_json(tun_off); !patched) {
    log_warn(log_target, "Failed to disable TUN via API: " + patched.error().message_text());
  }

  const ServiceIpcClient client(options.ipc);
  if (auto sent = blocking([&] { return client.send_stop(); }); !sent) {
    return fail(AppError::message("Failed to stop core via service: " + sent.error()));
  }
  blocking([&] { confirm_stopped(client, options); });
  note_service_core(false);
  return {};
}

}  // namespace

Result<void> stop_via_service(CoreManager& manager, const ServiceModeOptions& options) {
  if (manager.mode() != CoreMode::Service) return {};
  log_info(log_target, "Stopping Mihomo core via service...");
  if (auto stopped = stop_service_core(manager.get_api(), options); !stopped) return stopped;
  manager.mark_service_stopped();
  log_info(log_target, "Mihomo core stopped via service");
  return {};
}

Result<bool> stop_left_service_core(const std::filesystem::path& config_path, const ServiceModeOptions& options) {
  const ServiceIpcClient client(options.ipc);
  const auto status = blocking([&] { return client.query_status(); });
  if (!status) return fail(AppError::message("The helper service does not answer: " + status.error()));
  if (!status->starts_with("Running|")) {
    note_service_core(false);
    return false;
  }
  log_warn(log_target, "The helper service still runs a core an earlier run of the client started; stopping it");
  // A manager of its own talks to that core: its controller only while the service's core for
  // this account holds it, with the secret of the file the core was started with.
  CoreManager left;
  const std::uint16_t port = get_controller_port(config_path);
  left.set_api("http://127.0.0.1:" + std::to_string(port), get_controller_secret(config_path));
  left.set_service_control(make_core_service_control(options.ipc, config_path, {}));
  if (auto owned = blocking([&] { return left.own_service_core(std::nullopt); }); !owned) {
    log_warn(log_target, "The core left in the helper service is stopped without switching TUN off first: " +
                             owned.error().message_text());
  }
  if (auto stopped = stop_service_core(left.get_api(), options); !stopped) return fail(std::move(stopped.error()));
  log_info(log_target, "Core left in the helper service stopped");
  return true;
}

}  // namespace pelio
