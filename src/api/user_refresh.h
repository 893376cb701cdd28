#pragma once
// The periodic refresh of the user information while somebody is signed in: one loop that
// rebuilds the record from the panel every period and sends `user_info_updated`. It is told to
// stop through a flag (sign-out, a refused session). Each start gives the loop a number of its
// own, so a stop followed at once by a start never leaves the old loop running beside the new
// one; and a loop ends when the session it was started for has ended.

#include <chrono>
#include <memory>

namespace pelio {

class Clock;
class LoopTimer;

// Starts the loop unless it runs ("[UserRefresh] Already running, skip start" then).
void start_user_refresh();
// Tells the loop to stop at its next check; logs "[UserRefresh] Stop signal sent" either way.
void stop_user_refresh_task();
bool user_refresh_running();

struct UserRefreshTiming {
  std::chrono::milliseconds period{std::chrono::seconds(60)};
  std::shared_ptr<LoopTimer> timer;  // none: the runtime's timer thread
  const Clock* clock = nullptr;      // none: the machine's monotonic clock
};
// Loops started later use `timing` (tests: a hand-moved timer, a fake clock, a short period).
void set_user_refresh_timing(UserRefreshTiming timing);

}  // namespace pelio
