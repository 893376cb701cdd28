#pragma once
// Shared pieces of the live-event and proxy tests: the stand-in core, the dispatcher that runs
// the commands as the web UI calls them, and the controller client every command reaches the
// core through (the core manager's, pointed at the stand-in).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/core_double_process.h"
#include "lib/dispatcher.h"

namespace pelio::test {

inline const char* core_double_program() { return PELIO_CORE_DOUBLE; }

// The smallest configuration the stand-in core runs with.
inline const std::string core_yaml = "mixed-port: 0\nrules:\n  - MATCH,DIRECT\n";

// Starts the stand-in with `yaml` (a script also turns its journal on).
CoreDoubleProcess start_stand_in(const std::string& yaml, const std::optional<std::string>& script = "{}");

// The answer of one command: `ok` with its JSON value, or the rejection text.
struct Answer {
  bool ok = false;
  nlohmann::json value;  // the result when ok
  std::string error;     // the rejection text otherwise
  // The AppError record of a rejection (null when the text is not one).
  nlohmann::json error_record() const;
};

class Commands {
 public:
  Commands();
  Answer call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) const;
  // The result of a call that must succeed (the test fails otherwise).
  nlohmann::json ok(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) const;

 private:
  Dispatcher dispatcher_;
};

// Points the core manager's controller client at the stand-in.
void use_core(CoreDoubleProcess& core, std::optional<std::string> secret = std::nullopt);
// The client talks to its own core alone: from here on `core` counts as that (in place of any
// earlier one), as a core it started would.
void count_as_own(CoreDoubleProcess& core);

// The keys of an object in the order they were written.
std::vector<std::string> ordered_keys(const nlohmann::ordered_json& object);

// The journal's request lines whose target starts with `prefix`, as parsed objects.
std::vector<nlohmann::json> journal_requests(const CoreDoubleProcess& core, const std::string& method,
                                             const std::string& prefix);

}  // namespace pelio::test
