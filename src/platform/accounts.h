#pragma once
// Which local accounts count as people: the user-id range that /etc/login.defs gives new human
// accounts (UID_MIN to UID_MAX). System and service accounts, "nobody" among them, lie outside.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pelio::platform {

struct HumanUidRange {
  std::uint32_t min = 1000;
  std::uint32_t max = 60000;
};

inline constexpr std::string_view default_login_defs_path = "/etc/login.defs";

// Reads UID_MIN and UID_MAX from the text of a login.defs file; a missing or unreadable value
// keeps its default.
HumanUidRange parse_login_defs(std::string_view text);

// The range of the file at `path`; the defaults when it cannot be read.
HumanUidRange read_login_defs(const std::filesystem::path& path = default_login_defs_path);

// The range of this system: read_login_defs() on Linux; on Windows the numbers its accounts
// are given (see platform/windows/account_ids.h).
HumanUidRange system_human_uid_range();

// Root, or a human account.
bool is_root_or_human(std::uint32_t uid, const HumanUidRange& range);

}  // namespace pelio::platform
