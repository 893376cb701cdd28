#pragma once
// The desktop proxy setting of GNOME and the desktops that follow it, through GSettings
// (schema "org.gnome.system.proxy"): mode 'manual' with the http and https host and port, and
// the bypass list as "ignore-hosts". Switching off sets mode 'none' and puts the addresses and
// "ignore-hosts" back to the desktop's defaults.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.h"

namespace pelio::platform {

// The bypass text ("localhost;127.*;<local>") as the desktop's "ignore-hosts" list: entries
// trimmed, empty ones dropped, "<local>" dropped (the desktop has no such entry), a numeric
// prefix with a wildcard ("10.*", "192.168.*", "172.16.*") written as the CIDR range it means
// ("10.0.0.0/8", "192.168.0.0/16"), every other entry ("localhost", "*.example.org") kept.
std::vector<std::string> bypass_to_ignore_hosts(std::string_view bypass);

class GSettingsSystemProxy final : public SystemProxy {
 public:
  // The desktop's own settings store (the default GSettings back end, dconf on GNOME).
  GSettingsSystemProxy() = default;
  // A key file in the format of GLib's keyfile back end (GSETTINGS_BACKEND=keyfile writes
  // $XDG_CONFIG_HOME/glib-2.0/settings/keyfile), read afresh on every call.
  explicit GSettingsSystemProxy(std::filesystem::path keyfile) : keyfile_(std::move(keyfile)) {}

  std::expected<void, std::string> apply(const OsProxySetting& setting) override;
  std::expected<OsProxySetting, std::string> read() override;
  // The bypass list as "ignore-hosts" reads back, joined with ";".
  OsProxySetting kept_form(const OsProxySetting& setting) const override;

 private:
  std::optional<std::filesystem::path> keyfile_;
};

}  // namespace pelio::platform
