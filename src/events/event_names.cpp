#include "events/event_names.h"

namespace pelio {

std::string_view event_names_json() {
  // Keys in ascending byte order: the web UI has always received the table sorted by key.
  return R"({"connectionChange":"connection-change","coreStatusChange":"core-status-change",)"
         R"("errorOccurred":"error-occurred","logMessage":"log-message","trafficUpdate":"traffic-update"})";
}

}  // namespace pelio
