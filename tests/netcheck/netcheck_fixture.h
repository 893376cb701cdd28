#pragma once
// The world of a public-address or readiness test: a temporary data home holding a small GeoIP
// database, the log, a loopback server standing in for every outside service, simulated time for
// budgets, pauses and cache ages, and the stand-in core whose mixed port is the SOCKS5 proxy.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/answer_server.h"
#include "kit/core_double_process.h"
#include "kit/event_recorder.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "netcheck/ip_answer.h"

namespace pelio {

// Records print as their JSON form in failure messages.
inline void PrintTo(const PublicAddressInfo& value, std::ostream* out) { *out << public_address_json(value).dump(); }

}  // namespace pelio

namespace pelio::test {

class NetcheckTest : public ::testing::Test {
 protected:
  // The GeoIP fixture: 203.0.113.0/24 is JP, 198.51.100.0/24 is XK, nothing else has a country.
  NetcheckTest();
  ~NetcheckTest() override;

  // Starts the stand-in core (controller and mixed port on free loopback ports) and points the
  // core manager's controller client at it. The manager holds no core: to the client it is a
  // core some other program runs.
  CoreDoubleProcess& start_core();
  // Starts the stand-in as this client's own core, through the core manager, on the free ports
  // that runtime.yaml names.
  void start_own_core();
  // The stand-in's GET /connections.
  nlohmann::json core_connections();
  // Points the core manager at a closed port and names a closed mixed port in runtime.yaml, so
  // nothing answers where the proxy should be.
  void no_core();

  // Log messages at `level` that start with `prefix`.
  std::vector<std::string> messages(LogLevel level, const std::string& prefix) const;

  TempDataHome home_;
  EventRecorder app_;  // the data folder is known once the application handle is set
  // Only the fixture's country database may be found, never a shipped one.
  ScopedEnv no_source_resources_{"PELIO_SOURCE_DIR", std::nullopt};
  FakeClock clock_;
  LogCapture logs_;
  AnswerServer server_;
  std::optional<CoreDoubleProcess> core_;
  int mixed_port_ = 0;
  int controller_port_ = 0;
  std::optional<std::string> controller_secret_;
};

// Comma-joined URLs for the service-list variables.
std::string joined(const std::vector<std::string>& urls);

}  // namespace pelio::test
