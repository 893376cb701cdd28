#pragma once
// The traffic stream: while it runs, a loop reads the core's byte totals every interval, turns
// the difference to the previous reading into speeds and sends "traffic-update".
// emit_traffic_once does one such reading on demand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "events/emitter.h"

namespace pelio {

class AppHandle;
class Clock;

// The previous successful reading.
struct TrafficSample {
  std::optional<std::chrono::steady_clock::time_point> instant;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};

struct TrafficEvent {
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
};

// {"upload_speed","download_speed","upload_total","download_total","timestamp"}
std::string traffic_event_json(const TrafficEvent& event);

// Bytes per second, truncated toward zero; a quotient of 2^64 or more gives 2^64 - 1, a
// negative or not-a-number one 0 (a plain cast would be undefined for all three).
std::uint64_t saturating_speed(double bytes, double seconds);

struct TrafficState : EmitterState {
  TrafficSample last_sample;
};

class TrafficEmitter {
 public:
  // `clock` gives the monotonic time of readings and the wall time of events.
  explicit TrafficEmitter(const Clock& clock);

  std::shared_ptr<TrafficState> state = std::make_shared<TrafficState>();
  StopCell stop;

  void start(std::shared_ptr<AppHandle> handle);
  void stop_stream();

  // One reading now through the stored configuration's controller, sent through `handle`;
  // answers the event sent, or the error text.
  std::expected<TrafficEvent, std::string> emit_once(AppHandle* handle);

  // Runs the speed computation against last_sample (which it replaces) for new totals; the
  // caller holds the state cell's write lock.
  TrafficEvent compute_locked(std::uint64_t upload_total, std::uint64_t download_total);

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
};

// The process-wide traffic emitter (system clocks), created on first use.
TrafficEmitter& traffic_emitter();

void start_traffic_emitter(std::shared_ptr<AppHandle> handle);
void stop_traffic_emitter();

}  // namespace pelio
