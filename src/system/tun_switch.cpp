#include "system/tun_switch.h"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/mihomo/runtime_config.h"
#include "config/settings/settings_manager.h"
#include "core/manager.h"
#include "events/emitter.h"
#include "events/emitter_config.h"
#include "events/event_names.h"
#include "events/status_emitter.h"
#include "events/status_event.h"
#include "platform/elevation.h"
#include "service/elevation_refusal.h"
#include "service/ipc_client.h"
#include "utils/app_handle.h"
#include "utils/debug_text.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::tun";

std::mutex options_lock;
std::optional<TunSwitchOptions> installed_options;

// One switch at a time: two interleaved switches could leave the core in the service with the
// setting off, or start two cores.
std::mutex switch_lock;

const char* bool_text(bool value) { return value ? "true" : "false"; }

AppError runtime_error(std::string text) { return AppError::message(std::move(text)); }
AppError runtime_error(std::string_view prefix, const AppError& cause) {
  return AppError::message(std::string(prefix) + cause.message_text());
}

// Service-manager operations and the channel wait for external programs (and the prompt):
// they run on the blocking pool.
template <typename F>
auto blocking(F fn) {
  return Runtime::instance().run_blocking(std::move(fn));
}

// Puts tun.enable to `value` and regenerates runtime.yaml from it, so the next sidecar start
// asks for a TUN device only when the setting says so. Failures are logged.
void restore_tun_setting(bool value) {
  SettingsPatch patch;
  patch.tun = TunSettingsPatch{};
  patch.tun->enable = value;
  auto store = get_settings_manager();
  if (!store) {
    log_warn(log_target, "Failed to restore TUN setting: " + store.error().message_text());
    return;
  }
  if (auto restored = store->update_settings(patch); !restored) {
    log_warn(log_target, "Failed to restore TUN setting: " + restored.error().message_text());
    return;
  }
  log_info(log_target, std::string("TUN setting restored to: ") + bool_text(value));
  if (auto generated = generate_runtime_config(); !generated) {
    log_warn(log_target, "Failed to regenerate runtime config after restoring TUN setting: " +
                             generated.error().message_text());
  }
}

class Switch {
 public:
  Switch(bool enable, const TunSwitchOptions& options)
      : enable_(enable),
        options_(options),
        manager_(options.manager ? *options.manager : core_manager()),
        tools_(options.tools ? *options.tools : helper_service_tools()) {}

  Result<bool> run() {
    log_info(log_target, std::string("Toggling TUN mode: ") + bool_text(enable_));

    auto store = get_settings_manager();  // E3003 carrying the folder's error
    if (!store) return fail(std::move(store.error()));
    auto loaded = store->load_settings();
    if (!loaded) return fail(runtime_error(loaded.error().message_text()));
    UserSettings settings = std::move(*loaded);
    previous_ = settings.tun.enable;
    settings.tun.enable = enable_;
    if (auto saved = store->save_settings_to_disk(settings); !saved) return fail(runtime_error(saved.error().message_text()));

    auto switched = switch_core();
    if (!switched) {
      if (enable_) roll_back_setting();
      return fail(std::move(switched.error()));
    }

    log_info(log_target, std::string("TUN mode toggled to: ") + bool_text(enable_));
    // The core that runs now is reported as every started core is, so the stream counts its loss
    // from the first poll on, also when it is the process's first core.
    if (manager_.get_status().running) {
      if (auto handle = global_app_handle()) {
        emit_core_status(*handle, true);
      } else {
        set_status_emitter_last_core_state(true);
      }
    }
    run_status_stream_with_core();  // the core moved: the stream follows it to its controller
    const nlohmann::ordered_json payload = {{"enabled", enable_}};
    if (auto sent = emit_event(global_app_handle().get(), events::tun_status_changed, payload.dump()); !sent) {
      log_warn(log_target, "Failed to emit TUN status changed event: " + sent.error());
    }
    return enable_;
  }

 private:
  Result<void> switch_core() {
    if (auto generated = generate_runtime_config(); !generated) {
      return fail(runtime_error("生成运行时配置失败: ", generated.error()));
    }
    auto runtime = runtime_config_path();
    if (!runtime) return fail(runtime_error(runtime.error().message_text()));
    runtime_path_ = *runtime;
    return enable_ ? switch_on() : switch_off();
  }

  Result<void> switch_on() {
    log_info(log_target, std::string(platform::system_name()) + " TUN mode: switching to service mode");
    log_info(log_target, "Checking service status...");
    ServiceState state = blocking([this] { return query_helper_service(tools_); });
    log_info(log_target, "Service status: " + std::string(service_state_name(state)));

    if (state == ServiceState::NotInstalled) {
      log_info(log_target, "Service not installed, installing automatically...");
      if (auto installed = blocking([this] { return install_helper_service(tools_); }); !installed) {
        // Only a prompt the user dismissed is a cancel; one that could not be shown says why.
        if (is_elevation_refusal(installed.error())) return fail(runtime_error("用户取消了权限提升请求"));
        return fail(runtime_error("安装服务失败: " + installed.error()));
      }
      log_info(log_target, "Service installed successfully");
      pause(options_.install_settle);
      state = blocking([this] { return query_helper_service(tools_); });
      log_info(log_target, "Service status after install: " + std::string(service_state_name(state)));
    }

    if (state != ServiceState::Running) {
      log_info(log_target, "Starting service...");
      if (auto started = blocking([this] { return start_helper_service(tools_); }); !started) {
        return fail(runtime_error("启动服务失败: " + started.error()));
      }
    }

    log_info(log_target, "Waiting for service IPC ready...");
    const ServiceIpcClient client(options_.service.ipc);
    if (auto ready = blocking([&client] { return client.wait_for_service_ready(); }); !ready) {
      log_warn(log_target, "Service IPC failed: " + ready.error() + ", attempting reinstall...");
      [[maybe_unused]] const auto stopped = blocking([this] { return stop_helper_service(tools_); });
      pause(options_.reinstall_pause);
      [[maybe_unused]] const auto removed = blocking([this] { return uninstall_helper_service(tools_); });
      pause(options_.reinstall_pause);
      // The service program starts the service as part of its installation.
      if (auto installed = blocking([this] { return install_helper_service(tools_); }); !installed) {
        return fail(runtime_error("重装服务失败: " + installed.error()));
      }
      if (auto again = blocking([&client] { return client.wait_for_service_ready(); }); !again) {
        return fail(runtime_error("服务启动超时: " + again.error()));
      }
    }

    log_info(log_target, "Getting mihomo path...");
    auto core = find_mihomo_binary(BinarySearchForm::Module);
    if (!core) return fail(runtime_error(core.error().message_text()));
    log_info(log_target, "Mihomo path: " + path_debug_text(*core));

    log_info(log_target, "Starting core via service...");
    if (auto started = start_via_service(manager_, runtime_path_, *core, options_.service); !started) {
      return fail(runtime_error("通过服务启动核心失败: ", started.error()));
    }

    auto [base_url, secret] = manager_.get_api_endpoint();
    log_info(log_target, "Updating traffic emitter with API base: " + base_url);
    update_traffic_config(EmitterConfig{base_url, secret, 1000});
    log_info(log_target, "Mihomo core started via service with TUN enabled");
    return {};
  }

  Result<void> switch_off() {
    log_info(log_target, std::string(platform::system_name()) + " TUN mode: switching back to direct mode");
    if (!manager_.get_status().service_mode) {
      // Our own core (or none): the regenerated runtime.yaml has no TUN section any more.
      if (auto reloaded = manager_.reload_config(runtime_path_, true); !reloaded) {
        return fail(runtime_error(reloaded.error().message_text()));
      }
      return {};
    }

    if (auto stopped = stop_via_service(manager_, options_.service); !stopped) {
      return fail(runtime_error("停止服务模式失败: ", stopped.error()));
    }
    auto core = find_mihomo_binary(BinarySearchForm::Module);
    if (!core) return fail(runtime_error(core.error().message_text()));
    if (auto started = manager_.start(*core, runtime_path_); !started) {
      return fail(runtime_error("重启核心失败: ", started.error()));
    }
    log_info(log_target, "Mihomo core restarted in direct mode");
    return {};
  }

  // A failed switch-on leaves the setting (and the runtime configuration the next sidecar start
  // uses) as they were before the switch.
  void roll_back_setting() {
    if (previous_ != enable_) restore_tun_setting(previous_);
  }

  void pause(std::chrono::milliseconds length) const {
    if (options_.sleep) {
      options_.sleep(length);
    } else {
      std::this_thread::sleep_for(length);
    }
  }

  bool enable_;
  bool previous_ = false;
  const TunSwitchOptions& options_;
  CoreManager& manager_;
  HelperServiceTools tools_;
  std::filesystem::path runtime_path_;
};

}  // namespace

TunSwitchOptions tun_switch_options() {
  std::lock_guard lock(options_lock);
  return installed_options.value_or(TunSwitchOptions{});
}

void set_tun_switch_options(TunSwitchOptions options) {
  std::lock_guard lock(options_lock);
  installed_options = std::move(options);
}

Result<bool> toggle_tun_mode(bool enable, const TunSwitchOptions& options) {
  std::lock_guard serialised(switch_lock);
  return Switch(enable, options).run();
}

void tun_mode_lost_with_core() {
  // Not behind the switch's lock: a switch that is under way ends by restarting the status
  // stream, which waits for the stream that calls this.
  restore_tun_setting(false);
  const nlohmann::ordered_json payload = {{"enabled", false}};
  if (auto sent = emit_event(global_app_handle().get(), events::tun_status_changed, payload.dump()); !sent) {
    log_warn(log_target, "Failed to emit TUN status changed event: " + sent.error());
  }
}

}  // namespace pelio
