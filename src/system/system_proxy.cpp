/*
 * Turns the client's proxy state into one desktop setting and back. Each operation takes the
 * current facility, runs its work on the blocking pool and waits for the result. Setting joins the
 * bypass list, splits the address into host and port, applies them, and only then updates the
 * record of changes left on the desktop. Clearing keeps the same order, and reading touches no
 * record. The facility pointer is shared by the whole process, and its mutex is held only while
 * the pointer is fetched, created or replaced.
 */
#include "system/system_proxy.h"

#include <exception>
#include <mutex>

#include "config/mihomo/yaml_value.h"
#include "platform/left_system_proxy.h"
#include "platform/system_proxy.h"
#include "state/file.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::proxy";

std::mutex facility_mutex;
std::shared_ptr<platform::SystemProxy> installed_facility;

// Runs one facility call on the blocking pool and waits for it. A call that throws ends the
// operation as a failed task.
template <typename T>
Result<T> on_blocking_pool(std::function<Result<T>()> body) {
  try {
    return Runtime::instance().run_blocking(std::move(body));
  } catch (const std::exception& error) {
    // An error returned inside the Result passes through unchanged; only a thrown exception gets
    // this text.
    return fail(AppError::message(std::string("Task join error: ") + error.what()));
  } catch (...) {
    return fail(AppError::message("Task join error: unknown failure"));
  }
}

std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // The count includes both ends: for "  abc " the first kept index is 2 and the last 4, giving 3
  // characters.
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// What the client switched on is written down as the desktop holds it, so that a start after a run
// that never switched it off again can tell it from a proxy set by anyone else
// (system/left_changes.h). The record failing costs only that repair: it does not fail the apply.
void note_proxy_set(const platform::SystemProxy& facility, const platform::OsProxySetting& applied) {
  if (auto noted = record_modification(system_proxy_change, platform::proxy_record_text(facility.kept_form(applied)),
                                       "system proxy pointed at the client's core");
      !noted) {
    log_warn(log_target, "Failed to record the system proxy setting: " + noted.error().message_text());
  }
}

void note_proxy_cleared() {
  if (auto noted = mark_modification_restored(system_proxy_change); !noted) {
    log_warn(log_target, "Failed to record that the system proxy is off: " + noted.error().message_text());
  }
}

}  // namespace

std::shared_ptr<platform::SystemProxy> system_proxy_facility() {
  std::lock_guard lock(facility_mutex);
  // Created under the lock, so two first callers get the same object. Installing nullptr makes the
  // next call build the desktop's facility again.
  if (!installed_facility) installed_facility = platform::make_desktop_system_proxy();
  return installed_facility;
}

void set_system_proxy_facility(std::shared_ptr<platform::SystemProxy> facility) {
  std::lock_guard lock(facility_mutex);
  installed_facility = std::move(facility);
}

std::vector<std::string> os_proxy::default_bypass_list() {
  std::vector<std::string> list{"localhost", "127.*", "192.168.*", "10.*"};
  // One wildcard cannot cover just the second octets 16 to 31, so each gets an entry of its own.
  for (int octet = 16; octet <= 31; ++octet) list.push_back("172." + std::to_string(octet) + ".*");
  list.emplace_back("<local>");
  return list;
}

Result<void> set_system_proxy(const SystemProxyState& state) {
  auto facility = system_proxy_facility();
  // `state` can be captured by reference because the caller waits for the body to end. `facility`
  // is captured by value, which keeps it alive even if another one is installed meanwhile.
  return on_blocking_pool<void>([&state, facility]() -> Result<void> {
    log_info(log_target, std::string("Setting system proxy, enabled: ") + (state.enabled ? "true" : "false"));
    platform::OsProxySetting setting;
    setting.enable = state.enabled;
    // The separator goes between entries only: {"localhost", "10.*"} becomes "localhost;10.*". The
    // list is passed on when switching off too.
    for (std::size_t i = 0; i < state.bypass.size(); ++i) {
      if (i > 0) setting.bypass += ';';
      setting.bypass += state.bypass[i];
    }
    if (state.enabled) {
      // The desktop setting has one host and port, so the HTTP address wins and the HTTPS one
      // counts only when there is no HTTP address.
      const std::optional<std::string>& address = state.http_proxy ? state.http_proxy : state.https_proxy;
      if (!address) return fail(AppError::message("No proxy address specified"));
      const auto colon = address->find(':');
      std::optional<std::uint16_t> port;
      // Exactly one colon is accepted: "localhost:7890" gives host "localhost" and port text
      // "7890", while "localhost" or "::1:7890" leaves `port` empty and is refused before anything
      // is applied.
      if (colon != std::string::npos && address->find(':', colon + 1) == std::string::npos) {
        port = yaml::parse_port_text(std::string_view(*address).substr(colon + 1));
      }
      if (!port) return fail(AppError::message("Invalid proxy address: " + *address));
      setting.host = address->substr(0, colon);
      setting.port = *port;
    }
    if (auto applied = facility->apply(setting); !applied) {
      return fail(AppError::message("Failed to set system proxy: " + applied.error()));
    }
    // Reached only after a successful apply, so a failed one leaves the earlier record as it was.
    if (setting.enable) {
      note_proxy_set(*facility, setting);
    } else {
      note_proxy_cleared();
    }
    log_info(log_target, "System proxy configured successfully: " + setting.host + ":" + std::to_string(setting.port));
    return {};
  });
}

Result<void> clear_system_proxy() {
  auto facility = system_proxy_facility();
  return on_blocking_pool<void>([facility]() -> Result<void> {
    log_info(log_target, "Clearing system proxy");
    if (auto applied = facility->apply(platform::OsProxySetting{}); !applied) {
      return fail(AppError::message("Failed to clear system proxy: " + applied.error()));
    }
    note_proxy_cleared();
    log_info(log_target, "System proxy cleared");
    return {};
  });
}

Result<SystemProxyState> read_system_proxy() {
  auto facility = system_proxy_facility();
  return on_blocking_pool<SystemProxyState>([facility]() -> Result<SystemProxyState> {
    auto read = facility->read();
    if (!read) return fail(AppError::message("Failed to get system proxy: " + read.error()));
    SystemProxyState state;
    state.enabled = read->enable;
    // While the proxy is off, or on without a host, both addresses stay empty; the bypass list is
    // still read.
    if (read->enable && !read->host.empty()) {
      state.http_proxy = read->host + ":" + std::to_string(read->port);
      state.https_proxy = state.http_proxy;
    }
    std::string_view bypass = read->bypass;
    // Splits at semicolons, dropping blank entries: "a; ;b" gives "a" and "b". The piece after the
    // last semicolon is handled before the loop ends, and an empty text yields no entries.
    while (true) {
      const auto semicolon = bypass.find(';');
      std::string entry = trim(bypass.substr(0, semicolon));
      if (!entry.empty()) state.bypass.push_back(std::move(entry));
      if (semicolon == std::string_view::npos) break;
      bypass.remove_prefix(semicolon + 1);
    }
    return state;
  });
}

}  // namespace pelio
