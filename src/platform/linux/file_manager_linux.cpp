/*
 * Shows an item in the desktop's file manager. It first asks the file manager over the session bus
 * to show the item itself; if that fails, the parent folder is opened with the default handler,
 * and only an error from this second step reaches the caller.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

namespace pelio::platform {
namespace {

// Takes ownership of the error: the message is copied before the error that holds it is freed.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string text = uri;
  g_free(uri);
  return text;
}

// org.freedesktop.FileManager1.ShowItems: the common interface of the desktops' file managers.
bool show_items(const std::string& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The "^as" format reads strings up to a null pointer, so the array has to end with one.
  const char* items[] = {item.c_str(), nullptr};
  // Blocks the calling thread for up to 3000 milliseconds; the call consumes the floating argument
  // variant, so only the reply needs releasing.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                3000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
  if (show_items(file_uri(path))) return {};
  // No file manager answers the call: open the folder that holds the item.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(file_uri(path.parent_path()).c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error));
  }
  return {};
}

}  // namespace pelio::platform
