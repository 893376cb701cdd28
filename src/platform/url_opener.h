#pragma once
// Opens a URL with the desktop's default handler for its scheme (the user's web browser for
// http and https). The URL is handed over as one argument, never through a shell.

#include <expected>
#include <string>

namespace pelio::platform {

// Fails with the system's reason when no handler could be started.
std::expected<void, std::string> open_url_with_default_handler(const std::string& url);

}  // namespace pelio::platform
