#pragma once
// Local ports for the proxy core: whether one is free on 127.0.0.1, the next free one, and the
// mixed port the last runtime configuration moved off because another program held it.

#include <cstdint>
#include <optional>
#include <span>

namespace pelio {

// True when a TCP listener could be opened on 127.0.0.1:`port` just now (the probe's socket is
// closed at once; nothing is reserved).
bool is_port_available(std::uint16_t port);

// The first port from `first` up to 65535 that is not in `taken` and is available; none when no
// such port exists.
std::optional<std::uint16_t> find_available_port(std::uint16_t first, std::span<const std::uint16_t> taken);

// The mixed port a runtime configuration asked for and the one it was given instead.
struct MixedPortMove {
  std::uint16_t wanted = 0;
  std::uint16_t used = 0;
};

// Written by each runtime configuration that chose its ports (none: it got the one it asked
// for), so the page can say which port is in use; process-wide, thread-safe.
void record_mixed_port_move(std::optional<MixedPortMove> move);
std::optional<MixedPortMove> last_mixed_port_move();

}  // namespace pelio
