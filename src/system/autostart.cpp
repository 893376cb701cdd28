/*
 * Adds or removes the client's log-on entry through the platform layer and reads back whether it
 * is in force. Platform error texts pass through unchanged, wrapped in an AppError when setting
 * and as plain text when reading.
 */
#include "system/autostart.h"

#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/file_access.h"
#include "platform/os_info.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::autostart";

std::string os_display_name() {
  std::string name(platform::platform_name());
  // Shifts a lowercase ASCII first letter to its capital, so "linux" becomes "Linux"; a name
  // starting with anything else would come out garbled.
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

Result<void> set_autostart(bool enabled, bool minimized) {
  const auto exe = platform::current_executable_path();
  if (!exe) return std::unexpected(AppError::message("Cannot get executable path: " + exe.error().message()));
  if (!enabled) {
    // An entry that stays starts the client at the next log-on: that is no success.
    if (auto removed = platform::remove_autostart_entry(); !removed) {
      log_warn(log_target, removed.error());
      return std::unexpected(AppError::message(removed.error()));
    }
    log_info(log_target, "Auto start disabled on " + os_display_name());
    return {};
  }
  std::vector<std::string> args;
  if (minimized) args.emplace_back("--minimized");
  if (auto written = platform::write_autostart_entry(*exe, args); !written) {
    return std::unexpected(AppError::message(written.error()));
  }
  log_info(log_target, "Auto start enabled on " + os_display_name());
  return {};
}

TextResult<bool> get_autostart() {
  auto present = platform::autostart_entry_enabled();
  // Passed on as an error, not as false, so that "cannot tell" stays distinct from "switched off".
  if (!present) return std::unexpected(present.error());
  return *present;
}

}  // namespace pelio
