#pragma once
// Where the stand-in may connect: loopback addresses only. A name is resolved here only when
// it is "localhost" (or below ".localhost"); every other name is refused without a lookup,
// so nothing it does reaches past this machine, not even a DNS query.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

namespace pelio::core_double {

struct LoopbackAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string ip;  // textual form, "127.0.0.1" or "::1"
};

// The loopback address `host` names, with `port`; nullopt when it names anything else.
std::optional<LoopbackAddress> loopback_destination(const std::string& host, std::uint16_t port);

enum class ConnectOutcome { Connected, Refused, TimedOut, Failed };

struct ConnectResult {
  ConnectOutcome outcome = ConnectOutcome::Failed;
  int fd = -1;  // the connected socket (owned by the caller) when Connected
  std::chrono::nanoseconds elapsed{0};
  std::string error;
};

// A TCP connect that gives up after `timeout`.
ConnectResult connect_with_timeout(const LoopbackAddress& destination, std::chrono::milliseconds timeout);

// "host:port", with brackets around an IPv6 host.
std::string host_port(const std::string& host, std::uint16_t port);

}  // namespace pelio::core_double
