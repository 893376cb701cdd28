#pragma once
// A folder of the current user's own inside a place that every user shares (the temporary
// folder): another user must not be able to plant it, link it elsewhere or read what is in it.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace pelio::platform {

// A name part that keeps users apart in a shared folder: "-" and the user id on Linux; empty on
// Windows, where the temporary folder already belongs to one user.
std::string user_folder_suffix();

// Creates `folder` (owner-only) when missing, then checks that what stands there is a folder, not
// a link, owned by this user; an own folder that others may enter is narrowed to owner-only. The
// error is the system's, "not a directory" for anything but a folder and "permission denied" for
// a folder of another user.
std::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace pelio::platform
