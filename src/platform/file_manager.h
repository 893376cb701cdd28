#pragma once
// Shows a file in the desktop's file manager, selected in its folder. Used by the opener
// plugin's "reveal item" for both the window and the loopback bridge.

#include <expected>
#include <filesystem>
#include <string>

namespace pelio::platform {

// Asks the file manager over the session bus to show the item; when none answers, opens the
// folder that holds it with the desktop's default handler. Fails with the system's reason when
// neither works.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace pelio::platform
