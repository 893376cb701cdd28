#pragma once
// What a controller client asks before it tells a controller anything: whether the address it is
// about to talk to is this client's own core. Every request carries the controller secret, so
// whatever else holds the address (another account's core started on the same default port, a
// program that took the port after ours ended) must never see one, nor a change, nor be taken
// for a core that is ready.

#include <cstdint>
#include <optional>
#include <string>

namespace pelio {

class ControllerGate {
 public:
  virtual ~ControllerGate() = default;
  // Why nothing may go to the controller at the numeric loopback `address`:`port`, or none when
  // its listener is the own core's. Asked before a lone new connection or a batch of them; it
  // may read the system's tables.
  virtual std::optional<std::string> refuse_listener(const std::string& address, std::uint16_t port) const = 0;
  // The same for one connection just made to that address, before a byte of it is sent; cheap
  // enough to be asked for each connection of a batch.
  virtual std::optional<std::string> refuse_connection(std::intptr_t socket) const = 0;
};

}  // namespace pelio
