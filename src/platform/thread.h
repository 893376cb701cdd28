#pragma once
// Threads whose stack size the caller chooses: the standard library's threads take the
// system default, which is too small for some start-up work.

#include <cstddef>
#include <functional>
#include <string>

namespace pelio::platform {

struct ThreadStartFailure {
  int code = 0;  // the system's error code
};

// Runs `body` on a new thread with a stack of `stack_bytes` (a reservation, where the system
// distinguishes) and waits for it to finish. Returns false, with the system's error code in
// `failure`, when the thread cannot be created; `body` has then not run.
bool run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body,
                         ThreadStartFailure* failure = nullptr);

}  // namespace pelio::platform
