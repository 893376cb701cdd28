/*
 * Reads one boolean property from the watcher with a blocking D-Bus call, so the calling thread
 * can wait up to 500 ms.
 */
#include "shell/desktop/tray_host.h"

#include <gio/gio.h>

namespace pelio::desktop {

bool status_notifier_host_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  // No auto-start: a watcher that is not running is no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The "(v)" reply type leaves the content open, so it is checked before g_variant_get_boolean,
  // which requires a boolean.
  const bool present = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value) != FALSE;
  // Unpacking "v" handed out a separate reference, released besides the reply's own.
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace pelio::desktop
