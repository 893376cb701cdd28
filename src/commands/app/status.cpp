// Connection status and traffic counters, read from the shared application state.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "state/app_state.h"

namespace pelio {
namespace {

CommandResult get_connection_status(const CommandCall& call) { return Json(call.state.connected()); }

CommandResult get_traffic_stats(const CommandCall& call) {
  // All four figures come from one call to traffic(), held in a local copy, so an answer never
  // mixes the values of two separate reads.
  const TrafficStats stats = call.state.traffic();
  Json answer = Json::object();
  answer["upload"] = stats.upload;
  answer["download"] = stats.download;
  answer["upload_speed"] = stats.upload_speed;
  answer["download_speed"] = stats.download_speed;
  return answer;
}

// Neither entry names an ArgSpec list, and neither handler reads call.args.
constexpr CommandEntry entries[] = {
    {"get_connection_status", get_connection_status},
    {"get_traffic_stats", get_traffic_stats},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(app_status){pelio::entries};
