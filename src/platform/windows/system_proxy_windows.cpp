// The Windows per-user system proxy. Applying goes through WinINet's per-connection options, for
// the LAN and for every dial-up or VPN entry, which WinINet keeps in the Internet Settings
// registry values; running programs are then told that the settings changed. Reading takes the
// registry values themselves.

#include <windows.h>
#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <optional>
#include <vector>

#include "platform/system_proxy.h"
#include "platform/windows/internet_settings.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

// Names of the dial-up and VPN entries of the phone book; none when it cannot be read.
std::vector<std::wstring> connection_entries() {
  DWORD count = 0;
  std::vector<RASENTRYNAMEW> entries(1);
  // The call reads dwSize of the first entry to learn which layout of the structure the caller
  // uses, so it must be set before each call.
  entries[0].dwSize = sizeof(RASENTRYNAMEW);
  DWORD size = sizeof(RASENTRYNAMEW);
  DWORD rc = ::RasEnumEntriesW(nullptr, nullptr, entries.data(), &size, &count);
  if (rc == ERROR_BUFFER_TOO_SMALL) {
    // The failed call left the needed byte count in size: room for three entries gives a vector of
    // four, one spare. If the list outgrows size before the second call, that call fails too and
    // no names are returned.
    entries.resize(size / sizeof(RASENTRYNAMEW) + 1);
    for (auto& entry : entries) entry.dwSize = sizeof(RASENTRYNAMEW);
    rc = ::RasEnumEntriesW(nullptr, nullptr, entries.data(), &size, &count);
  }
  std::vector<std::wstring> names;
  if (rc != ERROR_SUCCESS) return names;
  for (DWORD i = 0; i < count && i < entries.size(); ++i) names.emplace_back(entries[i].szEntryName);
  return names;
}

// A null connection means the LAN; otherwise it is the name of a phone book entry.
std::expected<void, std::string> set_connection(const wchar_t* connection, const OsProxySetting& setting) {
  // The options below hold bare pointers into server and bypass, so both strings must live until
  // InternetSetOptionW returns.
  std::wstring server = win::widen(setting.host + ":" + std::to_string(setting.port));
  std::wstring bypass = win::widen(setting.bypass);
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  // The flags are replaced as a whole: automatic detection and a configuration script are not
  // among them, so both go off. Disabling leaves only the direct flag, while the server and bypass
  // are still written.
  options[0].Value.dwValue = PROXY_TYPE_DIRECT | (setting.enable ? PROXY_TYPE_PROXY : 0);
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = const_cast<wchar_t*>(connection);
  list.dwOptionCount = 3;
  list.pOptions = options;
  if (!::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
    const std::string name = connection == nullptr ? std::string("the LAN") : "\"" + win::narrow(connection) + "\"";
    return std::unexpected("Cannot set the proxy of " + name + ": " + win::system_error_text(::GetLastError()));
  }
  return {};
}

// Asks for type and size first, then reads the data. Nothing is returned for a missing value, one
// that is not text, or one that outgrew the buffer between the two calls. REG_EXPAND_SZ text comes
// back unexpanded.
std::optional<std::wstring> text_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // size is in bytes and may or may not count a terminator. "a:1" stored with one is 8 bytes: the
  // buffer gets 5 characters, the resize below leaves 4, and dropping the trailing null leaves 3.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// "ProxyEnable" is on only as the 32-bit number 1, in either byte order.
bool enabled_value(HKEY key) {
  DWORD type = 0;
  BYTE bytes[4] = {};
  DWORD size = sizeof bytes;
  // A missing value counts as off. One longer than four bytes fails the query, and a shorter one
  // is caught by the size check.
  if (::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, bytes, &size) != ERROR_SUCCESS || size != 4) return false;
  if (type == REG_DWORD) return bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
  if (type == REG_DWORD_BIG_ENDIAN) return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
  return false;
}

// The LAN's values as WinINet writes them; written here as well, since not every WinINet writes
// all three (Wine's leaves "ProxyOverride" out).
std::expected<void, std::string> write_lan_values(const OsProxySetting& setting) {
  const DWORD enable = setting.enable ? 1 : 0;
  const std::wstring server = win::widen(setting.host + ":" + std::to_string(setting.port));
  const std::wstring bypass = win::widen(setting.bypass);
  // The registry wants bytes with the terminator included: "a:1" gives (3 + 1) * 2 = 8.
  const auto text_size = [](const std::wstring& text) { return static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)); };
  LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, win::internet_settings_key, L"ProxyEnable", REG_DWORD, &enable,
                                 sizeof enable);
  // Each write runs only if the one before it succeeded, so rc ends as the first failure; values
  // written before it stay.
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, win::internet_settings_key, L"ProxyServer", REG_SZ, server.c_str(),
                           text_size(server));
  }
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, win::internet_settings_key, L"ProxyOverride", REG_SZ, bypass.c_str(),
                           text_size(bypass));
  }
  if (rc != ERROR_SUCCESS) {
    return std::unexpected("Cannot write the Internet Settings: " + win::system_error_text(static_cast<DWORD>(rc)));
  }
  return {};
}

class InternetSettingsProxy final : public SystemProxy {
 public:
  // Stops at the first failure: the steps before it stay applied and running programs are not
  // notified, so after an error the old setting cannot be assumed to be still in place.
  std::expected<void, std::string> apply(const OsProxySetting& setting) override {
    if (auto lan = set_connection(nullptr, setting); !lan) return lan;
    if (auto values = write_lan_values(setting); !values) return values;
    // With no phone book entries, or none readable, the loop does nothing and applying to the LAN
    // alone counts as success.
    for (const auto& entry : connection_entries()) {
      if (auto done = set_connection(entry.c_str(), setting); !done) return done;
    }
    // Running programs read the setting again.
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return {};
  }

  // Reports the LAN's values only, not those of the dial-up or VPN entries. Just a key that cannot
  // be opened is an error; missing values are not.
  std::expected<OsProxySetting, std::string> read() override {
    HKEY key = nullptr;
    const LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, win::internet_settings_key, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      return std::unexpected("Cannot open the Internet Settings: " + win::system_error_text(static_cast<DWORD>(rc)));
    }
    OsProxySetting setting;
    setting.enable = enabled_value(key);
    // Read even when the proxy is off, so the stored address is still reported. Without the value,
    // host and port keep the defaults of OsProxySetting.
    if (const auto server = text_value(key, L"ProxyServer")) {
      const auto address = win::parse_proxy_server(win::narrow(*server));
      setting.host = address.host;
      setting.port = address.port;
    }
    setting.bypass = win::narrow(text_value(key, L"ProxyOverride").value_or(L""));
    ::RegCloseKey(key);
    return setting;
  }
};

}  // namespace

std::shared_ptr<SystemProxy> make_desktop_system_proxy() { return std::make_shared<InternetSettingsProxy>(); }

}  // namespace pelio::platform
