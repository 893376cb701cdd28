#pragma once
// The application's folders as the GeoIP lookup and the node grouping need them. Interim: the
// settings and local-state code owns these and replaces this file.

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// ${XDG_DATA_HOME:-~/.local/share}/com.tesk.Pelio. Fails with E3003 "Cannot determine data
// directory" before the global application handle is set. Creates nothing.
Result<std::filesystem::path> get_app_data_dir();

// The user's data folder itself (${XDG_DATA_HOME:-~/.local/share}), or nothing.
std::optional<std::filesystem::path> roaming_data_dir();

// A file of the program's resources: the "resources" folder beside the executable.
std::optional<std::filesystem::path> resource_file_path(std::string_view name);

}  // namespace pelio
