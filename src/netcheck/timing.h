#pragma once
// Where the public-address lookups and the readiness probe take their time from and how they
// pause between attempts. Production uses the machine's clocks and really sleeps; tests install
// a fake clock and a sleeper that moves it, so attempt budgets and cache ages run on simulated
// time.

#include <chrono>
#include <functional>

#include "utils/clock.h"

namespace pelio {

struct NetcheckTiming {
  const Clock* clock = nullptr;                          // null: the machine's clocks
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// Installs `timing` for every later call (the default value restores the real ones).
void set_netcheck_timing(NetcheckTiming timing);

std::chrono::steady_clock::time_point netcheck_now();
void netcheck_sleep(std::chrono::milliseconds pause);

}  // namespace pelio
