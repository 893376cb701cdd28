#pragma once
// The status stream: while it runs, a loop polls the core's controller, reports a core that
// came up, restarts a core that was lost without anyone reporting it stopped, and reports
// changes in the number of live connections ("connection-change").

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "events/emitter.h"

namespace pelio {

class AppHandle;

struct StatusState : EmitterState {
  std::uint64_t last_connection_count = 0;
  bool last_core_running = false;  // the core state last reported, by the loop or emit_core_status
  // The core manager's stop_count() when the core was last reported running: a larger count
  // when the core is found gone means a stop on request, not a crash.
  std::uint64_t stops_when_reported_running = 0;
  // When the core was lately lost, oldest first (the crash recovery's record).
  std::deque<std::chrono::steady_clock::time_point> crashes;
};

struct StatusEmitter {
  std::shared_ptr<StatusState> state = std::make_shared<StatusState>();
  StopCell stop;
};

// The process-wide status emitter, created on first use.
StatusEmitter& status_emitter();

void start_status_emitter(std::shared_ptr<AppHandle> handle);
void stop_status_emitter();

// The back end runs the status stream whenever it runs a core, so a core lost while nothing
// else watches is still found and started again. Started (again, with the controller the core
// manager published) after every start of the core, stopped before a stop on request.
void run_status_stream_with_core();
void stop_status_stream_with_core();

// The choices of node remembered by the core manager, made again in the running core (after a
// crash, or a restart, which lose them).
void restore_selections_in_core();

// A core lost this many times within the window is left stopped.
inline constexpr std::size_t crash_limit = 3;
inline constexpr std::chrono::seconds crash_window{60};

// What the crash recovery gave up on: the core is stopped and stays so. `reason` is the JSON
// text of the error record the page shows (E3001 with the core's exit status and its last log
// line in the details); `service_mode` says the core ran through the helper service (TUN), which
// has been sent STOP.
struct CoreGivenUp {
  std::string reason;
  bool service_mode = false;
};
// What the rest of the client does then (switch the system proxy and TUN off, the connection
// flag); installed by the core commands. The event "core-stopped" with {"error": record} is
// sent after it ran.
void set_core_given_up_handler(std::function<void(const CoreGivenUp&)> handler);

// {"active_count","upload_total","download_total"}
std::string connection_change_json(std::uint64_t active_count, std::uint64_t upload_total,
                                   std::uint64_t download_total);

}  // namespace pelio
