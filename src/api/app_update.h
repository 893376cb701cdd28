#pragma once
// Whether a newer client version is published: the Windows entry of the published versions
// compared number by number with the client's own version.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/oss_config.h"

namespace pelio {

struct AppUpdateCheck {
  bool has_update = false;
  std::optional<std::string> remote_version;  // the Windows entry, trimmed, as published
};

// Trimmed, one leading lower-case "v" dropped, cut at the first "+" or "-", split on "." (empty
// parts skipped); each part is its leading ASCII digits (0 when none or above 2^64 - 1).
std::vector<std::uint64_t> parse_version(std::string_view text);
// Part by part, the shorter list padded with zeros.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

AppUpdateCheck check_app_update(std::string_view local_version, const VozivuvVersion& versions);

}  // namespace pelio
