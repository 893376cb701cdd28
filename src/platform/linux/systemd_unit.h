#pragma once
// The systemd unit that "install" writes for the helper service. It has no [Install] section:
// nothing enables it, it starts only when asked (the client or "install" starts it).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/service_manager.h"

namespace pelio::platform {

// `path` as one word of a unit's command line: always in double quotes, with backslash,
// double quote and control characters escaped, "%" doubled (specifiers) and "$" doubled
// (variable expansion), so no path can change what the line runs.
std::string systemd_quote_path(const std::filesystem::path& path);

// The unit file text. `description` is the Description= value. The runtime folder (the
// socket's) and the log folder are the last components of `socket_folder` and `log_folder`,
// which systemd creates root-owned with mode 0755.
std::string systemd_unit_text(const ServiceDefinition& definition, std::string_view description,
                              const std::filesystem::path& socket_folder, const std::filesystem::path& log_folder);

}  // namespace pelio::platform
