#pragma once
// A number that changes whenever a signed-in session ends (sign-out, a panel refusing the
// session) or a new one begins. Work that runs on behalf of a session (a subscription download,
// the runtime configuration made from it, cache refreshes, the user-information refresh,
// preloading) takes the number when it starts and writes what it got only through
// `write_for_session`, which drops the write once the number has moved on: data of one account
// must never appear on disk or on screen in the next one's session.

#include <cstdint>
#include <functional>

namespace pelio {

std::uint64_t current_session_generation();

// Moves to a new generation and answers it. It waits for writes of the current generation under
// way in `write_for_session`: once it returns, no write of an earlier session is running and none
// will start, so what the caller removes next stays removed.
std::uint64_t begin_new_session_generation();

// Runs `write` while session `generation` is the current one and answers true; answers false,
// without running it, once the session has ended. The generation cannot move while `write` runs,
// so `write` must not end or begin a session itself, nor call `write_for_session` again.
bool write_for_session(std::uint64_t generation, const std::function<void()>& write);

}  // namespace pelio
