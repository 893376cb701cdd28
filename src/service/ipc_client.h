#pragma once
// The client of the helper service's channel: one request per connection and the four requests
// the client makes (VERSION as a readiness probe, START, STOP, STATUS). Everything here is
// synchronous and blocks the calling thread; callers on the command runtime hand it to the
// blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

class Clock;

// The readiness probe's pacing: attempts until `limit` has passed, the pause starting at
// `first_pause` and doubling up to `longest_pause`.
struct ServiceReadyTimings {
  std::chrono::milliseconds limit{5'000};
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds longest_pause{500};
};

struct ServiceIpcOptions {
  std::filesystem::path endpoint;  // empty: the service's fixed socket path
  // How long one request waits for a place at a service whose queue is full (another account's
  // connect flood can fill it): a few seconds, so a flood slows a request but does not fail it.
  // A service that is gone (no socket, or one left behind that nobody listens at) is not waited
  // for: it is reported at once.
  std::chrono::milliseconds connect_wait{3'000};
  ServiceReadyTimings ready;
  const Clock* clock = nullptr;                               // null: the system clocks
  std::function<void(std::chrono::milliseconds)> sleep;       // empty: sleeps the thread
};

class ServiceIpcClient {
 public:
  explicit ServiceIpcClient(ServiceIpcOptions options = {});

  const std::filesystem::path& endpoint() const { return options_.endpoint; }

  // One request, one reply (the reply as text, invalid UTF-8 replaced, not trimmed); the connect
  // waits up to the options' connect_wait for a place. Errors:
  // "Failed to connect to service: ", "Failed to send request: " or "Failed to read response: "
  // followed by the system's error text.
  TextResult<std::string> send_request(std::string_view request) const;

  TextResult<void> send_stop() const;
  // "Running|" + the core's process id, or "Stopped".
  TextResult<std::string> query_status() const;
  // The paths travel as the Base64 of their UTF-8 text.
  TextResult<void> send_start(std::string_view config_path, std::string_view core_path) const;

  // The service's version (VERSION's answer after "OK|").
  TextResult<std::string> query_version() const;

  // Sends VERSION until any reply comes back (an "ERR|" reply too) or the limit has passed. A
  // service that answers another version than this client's (platform::helper_service_version:
  // one left running from another installation, or from before an upgrade) is logged as a
  // warning with both versions.
  TextResult<void> wait_for_service_ready() const;

  // The client's clock and pause (the options' seams), for callers that pace requests.
  std::chrono::steady_clock::time_point steady_now() const;
  void sleep_for(std::chrono::milliseconds pause) const;

 private:
  // The reply rule of STOP, STATUS and START: the text after "OK|", or the failure.
  TextResult<std::string> accepted_reply(std::string_view request) const;

  ServiceIpcOptions options_;
};

// The request START sends for these paths.
std::string start_request(std::string_view config_path, std::string_view core_path);

}  // namespace pelio
