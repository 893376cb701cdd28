#pragma once
// The TV side of pairing: starting and stopping the pairing server, and the session the web UI
// shows and polls. One server runs at a time; it serves its connections side by side (a few at
// most, fewer still from any one peer) against the session slot it shares with the commands.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/pairing_http.h"
#include "pairing/pairing_session.h"

namespace pelio {

class AdapterSource;
class Clock;

struct PairingOptions {
  std::shared_ptr<const Clock> clock;             // nullptr: the machine's clocks
  std::shared_ptr<AdapterSource> adapters;        // nullptr: the installed adapter source
  // nullptr: draw_pairing_code. None when no random number could be had.
  std::function<std::optional<std::uint32_t>()> draw_code;
  std::chrono::milliseconds restart_pause{100};   // after stopping a previous server
  std::chrono::milliseconds accept_wait{500};     // how often the server thread looks at its stop signal
  PairingRequestLimits limits;
};

// The IPv4 addresses of the adapters without loopback (127/8) and link-local (169.254/16) ones,
// in the system's order; else the default route's address unless it is a loopback one.
std::vector<std::string> collect_pairing_addresses(AdapterSource& adapters);

// A code drawn uniformly from 100000 to 999999 from the system's cryptographic random source;
// none when that source fails.
std::optional<std::uint32_t> draw_pairing_code();

class PairingService {
 public:
  explicit PairingService(PairingOptions options = {});
  ~PairingService();
  PairingService(const PairingService&) = delete;
  PairingService& operator=(const PairingService&) = delete;

  // Each answers the session's PairingInfo, or fails with the text the web UI shows.
  std::expected<Json, std::string> start();
  void stop();
  Json status();  // PairingInfo or null
  std::expected<Json, std::string> poll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide service the commands use.
std::shared_ptr<PairingService> pairing_service();
// Replaces it (tests); the earlier one is stopped.
void set_pairing_options(PairingOptions options);

}  // namespace pelio
