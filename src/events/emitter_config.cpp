/*
 * Reads and replaces the configurations kept in the two emitters' state cells, each access going
 * through that cell's own lock.
 */
#include "events/emitter_config.h"

#include "events/status_emitter.h"
#include "events/traffic_emitter.h"

namespace pelio {

void update_traffic_config(EmitterConfig config) { update_emitter_config(*traffic_emitter().state, std::move(config)); }
void update_status_config(EmitterConfig config) { update_emitter_config(*status_emitter().state, std::move(config)); }

EmitterConfig traffic_config() { return emitter_config(*traffic_emitter().state); }
EmitterConfig status_config() { return emitter_config(*status_emitter().state); }

void point_emitters_at(const std::string& base_url, const std::optional<std::string>& secret) {
  EmitterConfig config{base_url, secret, 1000};
  // Publishing also raises the cell's count, which is how a running loop notices the change;
  // update_emitter_config leaves that count alone.
  publish_emitter_config(*traffic_emitter().state, config);
  publish_emitter_config(*status_emitter().state, std::move(config));
}

}  // namespace pelio
