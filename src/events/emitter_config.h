#pragma once
// The configuration of the two live-event emitters (traffic and core status): which controller
// they poll, with which secret, how often. Each emitter builds its own controller client from it
// whenever a polling loop starts; a changed configuration makes running loops start over.

#include <cstdint>
#include <optional>
#include <string>

namespace pelio {

struct EmitterConfig {
  std::string api_base_url = "http://127.0.0.1:9090";  // JSON key apiBaseUrl
  std::optional<std::string> api_secret;                // apiSecret
  std::uint64_t interval_ms = 1000;                     // intervalMs
};

// Replace the whole stored configuration of one emitter.
void update_traffic_config(EmitterConfig config);
void update_status_config(EmitterConfig config);

EmitterConfig traffic_config();
EmitterConfig status_config();

// Grows by one with every update of either configuration; a polling loop that sees it change
// rebuilds its client from the new configuration.
std::uint64_t emitter_config_generation();

// Points both emitters at a controller, interval back to 1000 ms.
void point_emitters_at(const std::string& base_url, const std::optional<std::string>& secret);

}  // namespace pelio
