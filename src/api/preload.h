#pragma once
// Preloading after sign-in: the plans, the invitation data, the traffic log, the payment methods
// and the orders are fetched by five background tasks and stored in the response cache, so the
// account screens open from the cache. The caller never waits for them and learns nothing of
// them; a failed fetch just leaves its key alone.
//
// Each task keeps the session generation that was current when preloading started and stores
// only while it is still current: a sign-out (or another sign-in) while a slow fetch runs drops
// that fetch's result, so nothing of the old session reappears in the emptied cache.

#include <chrono>
#include <memory>

namespace pelio {

// The five tasks of one preload, for whoever wants to wait for them (tests).
class PreloadRun {
 public:
  // True once all five tasks have ended (stored, dropped or failed).
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct State;
  explicit PreloadRun(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts the five tasks, unless nobody is signed in (then none, and an empty pointer).
std::shared_ptr<PreloadRun> preload_user_data();

}  // namespace pelio
