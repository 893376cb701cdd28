#pragma once
// The status stream: while it runs, a loop polls the core's controller, reports a core that
// came up, restarts a core that was lost without anyone reporting it stopped, and reports
// changes in the number of live connections ("connection-change").

#include <cstdint>
#include <memory>

#include "events/emitter.h"

namespace pelio {

class AppHandle;

struct StatusState : EmitterState {
  std::uint64_t last_connection_count = 0;
  bool last_core_running = false;  // the core state last reported, by the loop or emit_core_status
  // The core manager's stop_count() when the core was last reported running: a larger count
  // when the core is found gone means a stop on request, not a crash.
  std::uint64_t stops_when_reported_running = 0;
};

struct StatusEmitter {
  std::shared_ptr<StatusState> state = std::make_shared<StatusState>();
  StopCell stop;
};

// The process-wide status emitter, created on first use.
StatusEmitter& status_emitter();

void start_status_emitter(std::shared_ptr<AppHandle> handle);
void stop_status_emitter();

// {"active_count","upload_total","download_total"}
std::string connection_change_json(std::uint64_t active_count, std::uint64_t upload_total,
                                   std::uint64_t download_total);

}  // namespace pelio
