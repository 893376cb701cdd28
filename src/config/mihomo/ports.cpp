#include "config/mihomo/ports.h"

#include <algorithm>
#include <mutex>

#include "platform/tcp_probe.h"

namespace pelio {

bool is_port_available(std::uint16_t port) { return platform::can_listen_tcp("127.0.0.1", port); }

std::optional<std::uint16_t> find_available_port(std::uint16_t first, std::span<const std::uint16_t> taken) {
  // The counter is 32 bits wide: after 65535 it reaches 65536 and the loop ends, where a 16-bit
  // one would wrap to 0 and go on.
  for (std::uint32_t candidate = first; candidate <= 65535; ++candidate) {
    const auto port = static_cast<std::uint16_t>(candidate);
    if (std::ranges::find(taken, port) != taken.end()) continue;
    if (is_port_available(port)) return port;
  }
  return std::nullopt;
}

namespace {
std::mutex move_lock;
std::optional<MixedPortMove> last_move;
}  // namespace

void record_mixed_port_move(std::optional<MixedPortMove> move) {
  std::lock_guard lock(move_lock);
  last_move = move;
}

std::optional<MixedPortMove> last_mixed_port_move() {
  std::lock_guard lock(move_lock);
  return last_move;
}

}  // namespace pelio
