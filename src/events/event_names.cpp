#include "events/event_names.h"

namespace pelio {

std::string_view event_names_json() {
  return R"({"trafficUpdate":"traffic-update","coreStatusChange":"core-status-change",)"
         R"("connectionChange":"connection-change","errorOccurred":"error-occurred","logMessage":"log-message"})";
}

}  // namespace pelio
