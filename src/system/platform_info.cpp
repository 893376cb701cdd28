#include "system/platform_info.h"

#include <nlohmann/json.hpp>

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

nlohmann::ordered_json platform_info_json() {
  nlohmann::ordered_json out;
  out["platform"] = "desktop";
  out["os"] = std::string(platform::platform_name());
  out["arch"] = std::string(platform::build_arch());
  out["version"] = platform::os_version_text();
  out["isMobile"] = false;
  out["isTv"] = false;
  out["isDesktop"] = true;
  return out;
}

}  // namespace pelio
