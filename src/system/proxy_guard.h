#pragma once
// The ProxyGuard: while the client wants the system proxy on, a background loop reads the
// setting back every period and puts it back when another program has switched it off or
// pointed it elsewhere. At most one guard runs; every start first stops the one before.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelio {

struct GuardTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const GuardTarget&) const = default;
};

inline constexpr std::chrono::seconds proxy_guard_period{10};

// Stops a running guard, then guards host:port, the first check one period from now.
void start_proxy_guard(const std::string& host, std::uint16_t port, std::chrono::seconds period);

// Stops the guard. When it returns no check of any guard is under way and none will restore the
// proxy any more, so a caller may switch the proxy off right after. Logs "[ProxyGuard] Stopped"
// also when nothing ran.
void stop_proxy_guard();

// What the guard keeps the proxy pointed at; none when no guard is wanted.
std::optional<GuardTarget> proxy_guard_target();

}  // namespace pelio
