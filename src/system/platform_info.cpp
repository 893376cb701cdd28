#include "system/platform_info.h"

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelio/build_settings.h"
#include "platform/os_info.h"

namespace pelio {

std::string get_hostname() { return platform::host_name(); }

SystemInfo collect_system_info() {
  return {std::string(platform::platform_name()), platform::os_version_text(), std::string(platform::build_arch()),
          get_hostname()};
}

nlohmann::ordered_json system_info_json(const SystemInfo& info) {
  nlohmann::ordered_json out;
  out["os"] = info.os;
  out["osVersion"] = info.os_version;
  out["arch"] = info.arch;
  out["hostname"] = info.hostname;
  return out;
}

// Test-profile builds only: PELIO_PLATFORM ("mobile" or "tv") makes the pages choose the phone
// or TV layout on this machine, so those layouts can be driven in a browser.
static std::string_view reported_platform() {
  if (!build_settings::is_test_profile) return "desktop";
  const char* value = std::getenv("PELIO_PLATFORM");
  if (value == nullptr) return "desktop";
  const std::string_view wanted = value;
  if (wanted == "mobile" || wanted == "tv") return wanted;
  return "desktop";
}

nlohmann::ordered_json platform_info_json() {
  const std::string_view platform = reported_platform();
  nlohmann::ordered_json out;
  out["platform"] = std::string(platform);
  out["os"] = std::string(platform::platform_name());
  out["arch"] = std::string(platform::build_arch());
  out["version"] = platform::os_version_text();
  out["isMobile"] = platform == "mobile";
  out["isTv"] = platform == "tv";
  out["isDesktop"] = platform == "desktop";
  return out;
}

}  // namespace pelio
