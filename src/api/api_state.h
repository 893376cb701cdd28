#pragma once
// The active backend: the API base that account-panel requests go to and the panel's API path
// below it. Empty until the best-API selection stores its first choice; from then on it always
// holds the latest pair. Readers get copies.

#include <optional>
#include <string>

namespace pelio {

struct ApiState {
  std::string best_api;
  std::string api_path;
  bool operator==(const ApiState&) const = default;
};

// Replaces both fields together; texts are stored as given, empty ones included.
void set_api_state(std::string best_api, std::string api_path);

// A copy of the active backend; none before the first set_api_state.
std::optional<ApiState> read_api_state();

// Tests only: back to "not initialised", as at the start of a process.
void reset_api_state_for_tests();

}  // namespace pelio
