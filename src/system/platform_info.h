#pragma once
// What the pages learn about the platform and the machine. The pages choose their layout from
// `platform` ("desktop"); the rest describes the system this build runs on.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

struct SystemInfo {
  std::string os;          // "linux", "windows"
  std::string os_version;  // JSON osVersion
  std::string arch;
  std::string hostname;
};

// The computer's name, "unknown" when the system gives none.
std::string get_hostname();

SystemInfo collect_system_info();
nlohmann::ordered_json system_info_json(const SystemInfo& info);
// platform, os, arch, version, isMobile, isTv, isDesktop, in this order.
nlohmann::ordered_json platform_info_json();

}  // namespace pelio
