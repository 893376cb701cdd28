#pragma once
// How the status and traffic emitters reach the core's controller and how often they poll.
// Each emitter stores one; a polling loop copies it when it starts and keeps that copy, so a
// new configuration takes effect at the stream's next start.

#include <cstdint>
#include <optional>
#include <string>

namespace pelio {

struct EmitterConfig {
  std::string api_base_url = "http://127.0.0.1:9090";  // JSON key apiBaseUrl
  std::optional<std::string> api_secret;                // apiSecret
  std::uint64_t interval_ms = 1000;                     // intervalMs
};

// Replace the whole stored configuration of one emitter (its running loop is not touched).
void update_traffic_config(EmitterConfig config);
void update_status_config(EmitterConfig config);

EmitterConfig traffic_config();
EmitterConfig status_config();

// Points both emitters at a controller, interval back to 1000 ms.
void point_emitters_at(const std::string& base_url, const std::optional<std::string>& secret);

}  // namespace pelio
