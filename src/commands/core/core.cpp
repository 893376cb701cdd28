// The core's life-cycle commands of the web UI: start, stop, restart, status, liveness, version
// and the wait for the controller.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/core/core_events.h"
#include "config/mihomo/config_files.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/runtime_config.h"
#include "api/session_generation.h"
#include "config/settings/user_settings.h"
#include "core/manager.h"
#include "events/status_emitter.h"
#include "events/status_event.h"
#include "lib/command.h"
#include "pelio/build_settings.h"
#include "state/app_state.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/private_file.h"
#include "utils/resource.h"

namespace pelio {

void emit_core_status_global(bool running) {
  if (auto handle = global_app_handle()) {
    emit_core_status(*handle, running);
  } else {
    set_status_emitter_last_core_state(running);
  }
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pelio_lib::core::commands";

// After every start on request the status stream runs with the core (a core it gives up on takes
// the connection with it: system/core_given_up.h, installed by the application).
void follow_started_core() { run_status_stream_with_core(); }

constexpr std::string_view kStandInCoreName = "pelio-core-double";

Json status_json(const CoreStatus& status) { return Json::parse(core_status_to_value(status)); }

std::unexpected<std::string> reject_runtime(const std::string& details) { return reject(AppError::message(details)); }

// A failed start keeps the reason the core gave (its last error lines) for the page.
std::unexpected<std::string> reject_start(const AppError& error) {
  return reject(AppError::message(error.message_text(), error.details().value_or("")));
}


// Copies the geodata files into the data folder; every failure is only logged.
void ensure_geodata() {
  log_info(kTarget, "Ensuring geodata exists in data directory...");
  auto step = [&]() -> Result<void> {
    auto handle = global_app_handle();
    if (!handle) return fail(AppError::message("AppHandle not initialized"));
    auto data = get_app_data_dir();
    if (!data) return fail(data.error());
    // Made and checked as the account's own, as every folder of the client's: a planted link or
    // another account's folder gets no file.
    if (auto created = create_private_folder(*data); !created) {
      return fail(AppError::message("Failed to create data directory: " + created.error()));
    }
    copy_resource_if_newer(handle, "geoip.metadb", *data);
    copy_resource_if_newer(handle, "geosite.dat", *data);
    return {};
  }();
  if (!step) log_warn(kTarget, "Failed to copy geodata (non-fatal): " + step.error().message_text());
}

// The stand-in core answers the controller like the real one but carries connections to this
// machine's own addresses only: with it, a connected system proxy leaves every outside site
// unreachable. Its version names it.
void warn_if_stand_in(const CoreStatus& status, const fs::path& core) {
  if (!status.version || status.version->find(kStandInCoreName) == std::string::npos) return;
  log_warn(kTarget, "The proxy core " + path_debug_text(core) + " is " + std::string(kStandInCoreName) +
                        ", a stand-in for tests and development: it reaches this machine's own addresses only, "
                        "so outside sites stay unreachable while connected. Put the real mihomo in its place (README.md)");
}

// Records the configuration the core is started with; the start itself readies the file (a
// fresh secret, free ports), points the controller client at it and names the port. Nothing here
// parses the file: a subscription of 100,000 proxies takes about a second to parse.
void use_config_controller(CoreManager& manager, const fs::path& config) { manager.set_active_config(config); }

// A sign-out or sign-in that came while the core was starting has already switched the connection
// off: the core this start brought up belongs to the session that ended, and goes too.
std::optional<std::unexpected<std::string>> drop_if_session_ended(CoreManager& manager, std::uint64_t generation) {
  if (current_session_generation() == generation) return std::nullopt;
  log_warn(kTarget, "The session ended while the core started: stopping it");
  (void)manager.stop();
  manager.forget_selections();
  emit_core_status_global(false);
  return reject_runtime("The session ended while the core started");
}

CommandResult start_core(const CommandCall& call) {
  log_info(kTarget, "=== Starting Mihomo core ===");
  const std::uint64_t generation = current_session_generation();
  CoreManager& manager = core_manager();
  manager.forget_selections();  // a new start: the page chooses the node in it anew

  log_info(kTarget, "Looking for Mihomo binary...");
  auto core = find_mihomo_binary();
  if (!core) {
    log_error(kTarget, "Failed to find Mihomo binary: " + core.error().message_text());
    return reject_start(core.error());  // the details say where the core belongs
  }
  log_info(kTarget, "Found Mihomo binary at: " + path_debug_text(*core));

  log_info(kTarget, "Getting config path...");
  auto config = get_config_path();
  if (!config) {
    log_error(kTarget, "Failed to get config path: " + config.error().message_text());
    return reject_runtime(config.error().message_text());
  }
  log_info(kTarget, "Config path: " + path_debug_text(*config));

  if (config->has_parent_path()) {
    log_info(kTarget, "Creating config directory: " + path_debug_text(config->parent_path()));
    if (auto created = create_private_folder(config->parent_path()); !created) {
      log_error(kTarget, "Failed to create config directory: " + created.error());
      return reject_runtime("Failed to create config directory: " + created.error());
    }
  }

  ensure_geodata();

  auto data = get_app_data_dir();
  if (!data) return reject_runtime(data.error().message_text());

  if (own_file_exists(*data / build_settings::subscription_file_name.assemble())) {
    log_info(kTarget, "Generating runtime config from subscription...");
    // Made for the session this start began in: a sign-out meanwhile leaves runtime.yaml alone.
    if (auto generated = generate_runtime_config(generation); !generated) {
      log_error(kTarget, "Failed to generate runtime config: " + generated.error().message_text());
      return reject(generated.error());
    }
    auto runtime = get_config_path();
    if (!runtime) return reject_runtime(runtime.error().message_text());
    log_info(kTarget, "Using runtime config: " + path_debug_text(*runtime));
    use_config_controller(manager, *runtime);
    log_info(kTarget, "Starting Mihomo process...");
    if (auto started = manager.start(*core, *runtime); !started) {
      log_error(kTarget, "Failed to start Mihomo process: " + started.error().message_text());
      return reject_start(started.error());
    }
    log_info(kTarget, "Mihomo process started successfully");
    if (auto dropped = drop_if_session_ended(manager, generation)) return *dropped;
    call.state.set_connected(true);
    const CoreStatus status = manager.get_status();
    warn_if_stand_in(status, *core);
    emit_core_status_global(status.running);
    follow_started_core();
    return status_json(status);
  }

  // A file another account left there is none: the default takes its place.
  if (own_file_exists(*config)) {
    log_info(kTarget, "Config file exists: " + path_debug_text(*config));
  } else {
    log_info(kTarget, "Config file not found, generating default config...");
    const MihomoConfig defaults = generate_default_config(default_user_settings());
    if (auto saved = save_mihomo_config(defaults, *config); !saved) {
      log_error(kTarget, "Failed to save default config: " + saved.error().message_text());
      return reject_runtime(saved.error().message_text());
    }
    log_info(kTarget, "Default config generated successfully");
  }

  use_config_controller(manager, *config);
  log_info(kTarget, "Starting Mihomo process...");
  if (auto started = manager.start(*core, *config); !started) {
    log_error(kTarget, "Failed to start Mihomo process: " + started.error().message_text());
    return reject_start(started.error());
  }
  log_info(kTarget, "Mihomo process started successfully");
  if (auto dropped = drop_if_session_ended(manager, generation)) return *dropped;
  // set_connected logs "App state updated: connected = true" itself.
  call.state.set_connected(true);
  const CoreStatus status = manager.get_status();
  log_info(kTarget, "Core status: " + core_status_debug(status));
  warn_if_stand_in(status, *core);
  emit_core_status_global(status.running);
  log_info(kTarget, "Emitted core status change event");
  follow_started_core();
  log_info(kTarget, "=== Mihomo core started successfully ===");
  return status_json(status);
}

CommandResult stop_core(const CommandCall& call) {
  log_info(kTarget, "=== Stopping Mihomo core ===");
  log_info(kTarget, "Stopping Mihomo process...");
  CoreManager& manager = core_manager();
  stop_status_stream_with_core();  // the stream stops with the core, before it
  (void)manager.stop();
  manager.forget_selections();
  log_info(kTarget, "Mihomo process stopped successfully");
  call.state.set_connected(false);
  const CoreStatus status = manager.get_status();
  log_info(kTarget, "Core status: " + core_status_debug(status));
  emit_core_status_global(status.running);
  log_info(kTarget, "Emitted core status change event");
  log_info(kTarget, "=== Mihomo core stopped ===");
  return status_json(status);
}

CommandResult restart_core(const CommandCall& call) {
  log_info(kTarget, "=== Restarting Mihomo core ===");
  auto core = find_mihomo_binary();
  if (!core) {
    log_error(kTarget, "Failed to find Mihomo binary: " + core.error().message_text());
    return reject_start(core.error());  // the details say where the core belongs
  }
  auto config = get_config_path();
  if (!config) {
    log_error(kTarget, "Failed to get config path: " + config.error().message_text());
    return reject_runtime(config.error().message_text());
  }
  log_info(kTarget, "Restarting Mihomo process...");
  CoreManager& manager = core_manager();
  if (auto restarted = manager.restart(*core, *config); !restarted) {
    log_error(kTarget, "Failed to restart Mihomo process: " + restarted.error().message_text());
    return reject_start(restarted.error());
  }
  call.state.set_connected(true);
  const CoreStatus status = manager.get_status();
  log_info(kTarget, "Core status: " + core_status_debug(status));
  emit_core_status_global(status.running);
  log_info(kTarget, "Emitted core status change event");
  follow_started_core();
  restore_selections_in_core();
  log_info(kTarget, "=== Mihomo core restarted ===");
  return status_json(status);
}

CommandResult get_core_status(const CommandCall&) { return status_json(core_manager().get_status()); }

CommandResult check_core_alive(const CommandCall&) { return Json(core_manager().is_alive()); }

CommandResult get_core_version(const CommandCall&) {
  auto version = core_manager().get_api().health_check();
  if (!version) return Json(nullptr);
  return Json(version->version);
}

CommandResult wait_api_ready(const CommandCall& call) {
  const CoreTimings timings = core_manager().timings();
  auto limit = timings.api_ready_default;
  if (auto it = call.args.find("timeoutMs"); it != call.args.end() && !it->is_null()) {
    // Beyond what a duration holds is as good as forever.
    const auto ms = it->get<std::uint64_t>();
    limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX / 1'000'000)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t attempts = 1;; ++attempts) {
    if (core_manager().get_api().health_check()) {
      log_info(kTarget, "Mihomo API ready after " + std::to_string(attempts) + " attempts");
      return Json(true);
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      log_warn(kTarget, "Mihomo API not ready after " + std::to_string(attempts) + " attempts");
      return Json(false);
    }
    std::this_thread::sleep_for(timings.api_ready_pause);
  }
}

constexpr ArgSpec wait_api_ready_args[] = {{"timeoutMs", ArgType::U64, true}};

constexpr CommandEntry entries[] = {
    {"start_core", start_core},
    {"stop_core", stop_core},
    {"restart_core", restart_core},
    {"get_core_status", get_core_status},
    {"check_core_alive", check_core_alive},
    {"get_core_version", get_core_version},
    {"wait_api_ready", wait_api_ready, wait_api_ready_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(core_lifecycle){pelio::entries};
