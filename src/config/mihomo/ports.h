#pragma once
// Local ports for the proxy core: whether one is free on 127.0.0.1, and the next free one.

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

}  // namespace pelio
