#pragma once
// Where the runtime configuration reads the saved subscription from.

#include <filesystem>
#include <optional>
#include <string>

#include "utils/app_error.h"

namespace pelio {

// The saved subscription's YAML text; none when nothing is saved at `sub_path`; an error text
// (the reason) when it cannot be read.
TextResult<std::optional<std::string>> read_saved_subscription(const std::filesystem::path& sub_path);

}  // namespace pelio
