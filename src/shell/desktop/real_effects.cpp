#include "shell/desktop/real_effects.h"

#include <gio/gio.h>

#include "platform/url_opener.h"

namespace pelio::desktop {
namespace {

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class RealEffects final : public SystemEffects {
 public:
  explicit RealEffects(GApplication* app) : app_(app) {}

  std::expected<void, std::string> open_url(const std::string& url) override {
    return platform::open_url_with_default_handler(url);
  }

  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    const std::string item = uri;
    g_free(uri);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
      const char* items[] = {item.c_str(), nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(bus);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return {};
      }
    }
    if (error != nullptr) g_error_free(error);
    // No file manager answers the call: open the folder that holds the item.
    GFile* folder = g_file_new_for_path(path.parent_path().c_str());
    char* folder_uri = g_file_get_uri(folder);
    g_object_unref(folder);
    error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(folder_uri, nullptr, &error);
    g_free(folder_uri);
    if (!opened) return std::unexpected(take_error(error));
    return {};
  }

  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
    GNotification* notification = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(notification, body.c_str());
    g_application_send_notification(app_, nullptr, notification);
    g_object_unref(notification);
    return {};
  }

 private:
  GApplication* app_;
};

}  // namespace

std::unique_ptr<SystemEffects> real_system_effects(GApplication* app) { return std::make_unique<RealEffects>(app); }

}  // namespace pelio::desktop
