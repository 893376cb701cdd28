#pragma once
// Whether traffic passes the proxy core: the web UI asks before it relies on the proxied path
// (for instance before the proxied address lookup). Three stages, stopping at the first that
// answers: the connectivity check fetched through the core's SOCKS5 port, retried until the time
// limit; the core's controller; and, only to tell a broken proxy from a missing network in the
// log, the same check fetched directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/app_error.h"

namespace pelio {

struct TunInterface {
  std::string name;
  std::size_t addresses = 0;
};

// The first network interface, in the system's order, whose name starts with "utun" or "tun"
// (case-sensitive) and that has an address; none also when the list cannot be read.
std::optional<TunInterface> find_active_tun_interface();

// `timeout_ms`: how long the SOCKS5 stage may go on (none: 15000). false as soon as no core of
// this client runs (in its own process or through the helper service) and none is starting,
// whatever listens on the ports; a start under way is waited for within the limit, with no
// attempt before it ends. Otherwise true when the SOCKS5 probe got a 2xx answer or the core's controller is
// alive; false otherwise, also when the direct probe works. Error: E3003 with the text alone when the SOCKS5 probe client cannot be set up.
Result<bool> verify_proxy_ready(std::optional<std::uint64_t> timeout_ms);

}  // namespace pelio
