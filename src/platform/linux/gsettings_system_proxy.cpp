/*
 * Stores a proxy setting in the GNOME desktop's settings and reads it back. apply() opens the
 * schema, collects its writes in one delayed ChangeSet, commits them and then calls read(), which
 * opens the settings anew, to learn whether they were kept. The bypass text passes through
 * bypass_to_ignore_hosts() on its way in; kept_form() runs the same conversion without touching
 * the store, which gives a caller the text to expect from read(). Failures come back as error
 * text.
 */
#include "platform/linux/gsettings_system_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <charconv>
#include <memory>

namespace pelio::platform {
namespace {

constexpr const char* schema_id = "org.gnome.system.proxy";

// Lets unique_ptr drop its GObject reference, where the default deleter would call delete on
// memory GLib manages.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

// The result is a view into the caller's text, so it must not outlive it. Text of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Three characters at most, so the number cannot overflow. The end check refuses a part that is
// only partly numeric: "1a" stops at the "a", and "256" fails on its value.
bool is_octet(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc{} && end == part.data() + part.size() && value <= 255;
}

// "10.*" -> "10.0.0.0/8", "192.168.*" -> "192.168.0.0/16", "10.1.2.*" -> "10.1.2.0/24".
std::optional<std::string> wildcard_as_cidr(std::string_view entry) {
  // The "*" must stand alone as the last part: "10.1*" and "*.example.org" are no ranges and stay
  // as written.
  if (!entry.ends_with(".*")) return std::nullopt;
  std::string_view prefix = entry.substr(0, entry.size() - 2);
  std::vector<std::string_view> octets;
  while (true) {
    const auto dot = prefix.find('.');
    octets.push_back(prefix.substr(0, dot));
    // The last part has no dot after it, so the loop must end before the prefix is shortened.
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  // Four parts before the "*" leave no room for a wildcard in an IPv4 address.
  if (octets.size() > 3) return std::nullopt;
  std::string range;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i < octets.size()) {
      if (!is_octet(octets[i])) return std::nullopt;
      unsigned value = 0;
      std::from_chars(octets[i].data(), octets[i].data() + octets[i].size(), value);
      // Written from the number, not the text, so leading zeros go: "010" becomes "10".
      range += std::to_string(value);
    } else {
      range += '0';
    }
    range += i < 3 ? "." : "/";
  }
  // Each given octet fixes 8 bits: "192.168.*" has two, so the range ends in "/16".
  return range + std::to_string(octets.size() * 8);
}

// The caller owns the returned settings object. Without a key file the back end stays null, which
// selects GSettings' default one.
std::expected<SettingsPtr, std::string> open_settings(const std::optional<std::filesystem::path>& keyfile) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
  // Opening a schema that is not installed would abort the process: ask first.
  if (schema == nullptr) return std::unexpected(std::string("the GSettings schema ") + schema_id + " is not installed");
  GSettingsBackend* backend = nullptr;
  if (keyfile) backend = g_keyfile_settings_backend_new(keyfile->c_str(), "/", nullptr);
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  // The settings object holds its own references to the back end and the schema, so the ones taken
  // here are released.
  if (backend) g_object_unref(backend);
  g_settings_schema_unref(schema);
  return SettingsPtr(settings);
}

// Every write of one apply lands as one change, so a reader never sees the mode switched on
// with the old address.
class ChangeSet {
 public:
  explicit ChangeSet(GSettings* settings) : settings_(settings) { g_settings_delay(settings_); }

  void set_string(GSettings* settings, const char* key, const char* value) {
    note(key, g_settings_set_string(settings, key, value));
  }
  void set_int(GSettings* settings, const char* key, int value) { note(key, g_settings_set_int(settings, key, value)); }
  void set_strv(GSettings* settings, const char* key, const char* const* value) {
    note(key, g_settings_set_strv(settings, key, value));
  }
  void reset(GSettings* settings, const char* key) { g_settings_reset(settings, key); }

  std::expected<void, std::string> commit() {
    if (!failed_key_.empty()) {
      // One refused write discards the whole set, including the writes that were accepted.
      g_settings_revert(settings_);
      return std::unexpected("the desktop proxy setting \"" + failed_key_ + "\" cannot be changed");
    }
    g_settings_apply(settings_);
    g_settings_sync();  // a dconf write is on its way to the settings service until this returns
    return {};
  }

 private:
  void note(const char* key, gboolean ok) {
    // Only the first refused key is kept, for the error text.
    if (!ok && failed_key_.empty()) failed_key_ = key;
  }
  GSettings* settings_;
  std::string failed_key_;
};

// Takes ownership of a GLib string: copies it, frees it, and turns null into an empty string.
std::string take_string(gchar* text) {
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

}  // namespace

std::vector<std::string> bypass_to_ignore_hosts(std::string_view bypass) {
  std::vector<std::string> hosts;
  while (true) {
    const auto semicolon = bypass.find(';');
    const std::string_view entry = trim(bypass.substr(0, semicolon));
    if (!entry.empty() && entry != "<local>") {
      if (auto range = wildcard_as_cidr(entry)) {
        hosts.push_back(std::move(*range));
      } else {
        hosts.emplace_back(entry);
      }
    }
    // Must come before the shortening below: npos + 1 wraps to 0, and the loop would never end.
    if (semicolon == std::string_view::npos) break;
    bypass.remove_prefix(semicolon + 1);
  }
  return hosts;
}

std::expected<void, std::string> GSettingsSystemProxy::apply(const OsProxySetting& setting) {
  auto opened = open_settings(keyfile_);
  if (!opened) return std::unexpected(opened.error());
  GSettings* proxy = opened->get();
  ChangeSet change(proxy);  // before the children are made, so they inherit the delayed mode
  SettingsPtr http(g_settings_get_child(proxy, "http"));
  SettingsPtr https(g_settings_get_child(proxy, "https"));
  if (setting.enable) {
    for (GSettings* child : {http.get(), https.get()}) {
      change.set_string(child, "host", setting.host.c_str());
      change.set_int(child, "port", setting.port);
    }
    const std::vector<std::string> hosts = bypass_to_ignore_hosts(setting.bypass);
    std::vector<const char*> strv;
    // These pointers borrow from hosts, which must stay unchanged until set_strv has returned.
    for (const auto& host : hosts) strv.push_back(host.c_str());
    // GLib finds the end of a string array by its null entry.
    strv.push_back(nullptr);
    change.set_strv(proxy, "ignore-hosts", strv.data());
    change.set_string(proxy, "mode", "manual");
  } else {
    change.set_string(proxy, "mode", "none");
    for (GSettings* child : {http.get(), https.get()}) {
      change.reset(child, "host");
      change.reset(child, "port");
    }
    change.reset(proxy, "ignore-hosts");
  }
  if (auto committed = change.commit(); !committed) return committed;
  // A settings service that cannot be reached (dconf without a session bus) drops the change
  // with no more than a warning on standard error: only reading it back tells.
  auto kept = read();
  if (!kept) return std::unexpected(kept.error());
  // The bypass list is not compared, and when switching off only the mode counts.
  const bool same = setting.enable ? kept->enable && kept->host == setting.host && kept->port == setting.port
                                   : !kept->enable;
  if (!same) return std::unexpected(std::string("the desktop settings service did not keep the proxy setting"));
  return {};
}

std::expected<OsProxySetting, std::string> GSettingsSystemProxy::read() {
  auto opened = open_settings(keyfile_);
  if (!opened) return std::unexpected(opened.error());
  GSettings* proxy = opened->get();
  SettingsPtr http(g_settings_get_child(proxy, "http"));
  OsProxySetting setting;
  // Every other mode, such as "auto", reads as switched off.
  setting.enable = take_string(g_settings_get_string(proxy, "mode")) == "manual";
  setting.host = take_string(g_settings_get_string(http.get(), "host"));
  const int port = g_settings_get_int(http.get(), "port");
  // The key is a signed int; a value outside 0 to 65535 becomes 0 instead of wrapping, as 65616
  // would to 80.
  setting.port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
  for (gchar** host = hosts; host && *host; ++host) {
    if (!setting.bypass.empty()) setting.bypass += ';';
    setting.bypass += *host;
  }
  g_strfreev(hosts);
  return setting;
}

OsProxySetting GSettingsSystemProxy::kept_form(const OsProxySetting& setting) const {
  OsProxySetting kept = setting;
  kept.bypass.clear();
  for (const auto& host : bypass_to_ignore_hosts(setting.bypass)) {
    if (!kept.bypass.empty()) kept.bypass += ';';
    kept.bypass += host;
  }
  return kept;
}

std::shared_ptr<SystemProxy> make_desktop_system_proxy() { return std::make_shared<GSettingsSystemProxy>(); }

}  // namespace pelio::platform
