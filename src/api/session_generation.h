#pragma once
// A number that changes whenever a signed-in session ends (sign-out, a panel refusing the
// session) or a new one begins. Work that runs in the background on behalf of a session (cache
// refreshes, the user-information refresh, preloading) takes the number when it starts and
// drops its result when the number has moved on: data of one account must never appear in the
// next one's session.

#include <cstdint>

namespace pelio {

std::uint64_t current_session_generation();
// Moves to a new generation and answers it.
std::uint64_t begin_new_session_generation();

}  // namespace pelio
