#pragma once
// The controller relay: listens where the account's configuration put the core's controller,
// answers with the account's secret, and forwards to the core's own controller (an address and a
// secret of the service's) what relay_rules.h lets through. Plain requests, chunked streams and
// WebSocket streams pass as the core sends them. One thread of its own serves every connection;
// ending the relay closes them all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/relay_rules.h"
#include "utils/app_error.h"

namespace pelio::helper::relay {

struct RelayOptions {
  AccountController account;
  std::string core_secret;
  RelayPolicy policy;
  // How long a request waits for the core to announce its controller before it is answered 503.
  std::chrono::milliseconds core_wait{std::chrono::seconds(15)};
  // Connections served at once; more are closed at once.
  std::size_t max_connections = 64;
  // The time a new connection has to deliver the head of its first request.
  std::chrono::milliseconds first_request_timeout{std::chrono::seconds(10)};
};

class ControllerRelay {
 public:
  // Listens at the account's address (its port 0: one the system picks); fails with the reason.
  static TextResult<std::unique_ptr<ControllerRelay>> open(RelayOptions options);
  ~ControllerRelay();
  ControllerRelay(const ControllerRelay&) = delete;
  ControllerRelay& operator=(const ControllerRelay&) = delete;

  // The port the relay listens on.
  std::uint16_t port() const;
  // Where the core's own controller listens (from its announcement). Safe from any thread.
  void core_listening(std::uint16_t port);

  struct State;

 private:
  explicit ControllerRelay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelio::helper::relay
