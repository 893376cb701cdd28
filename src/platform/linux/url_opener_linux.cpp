/*
 * Asks GIO to open a URL with the desktop's default application, copying the message out of a
 * GError before freeing it.
 */
#include "platform/url_opener.h"

#include <gio/gio.h>

namespace pelio::platform {

std::expected<void, std::string> open_url_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string reason = error != nullptr ? error->message : "no handler for the URL";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(reason));
}

}  // namespace pelio::platform
