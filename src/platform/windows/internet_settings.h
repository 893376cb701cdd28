#pragma once
// The current user's proxy in the Internet Settings registry values, as WinINet keeps them:
// "ProxyEnable" (a DWORD, 1 for on), "ProxyServer" ("host:port", or a per-protocol list
// "http=host:port;https=...") and "ProxyOverride" (the ";"-joined bypass list).

#include <cstdint>
#include <string>
#include <string_view>

namespace pelio::platform::win {

inline constexpr const wchar_t* internet_settings_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// Host and port of a "ProxyServer" text. Empty: empty host, port 0. A per-protocol list (the
// text holds "=") gives its "http=" entry, or else its first; the address is what follows the
// entry's first "=" up to a second one. The address is read as "http://" + address (host, and
// port 80 when none is given); one that is no valid address of that form is split at its last
// ":" when a port number follows, and is otherwise all host with port 80.
ProxyAddress parse_proxy_server(std::string_view text);

}  // namespace pelio::platform::win
