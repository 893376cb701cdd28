#pragma once
// Whether a TCP port can be listened on right now. The answer is only a snapshot: nothing is
// reserved, the socket is closed again at once.

#include <cstdint>
#include <string>

namespace pelio::platform {

// Opens a TCP socket, binds it to `ipv4_address`:`port` and starts listening; true when all of that
// succeeds. The socket may share the port with connections still waiting out their close (as a
// server restarting on its port may), but never with a live listener.
bool can_listen_tcp(const std::string& ipv4_address, std::uint16_t port);

}  // namespace pelio::platform
