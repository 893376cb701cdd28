/*
 * Turns the core's running byte totals into speeds and sends them to the page, either from a
 * polling loop between start and stop_stream or once through emit_once. Both ways read the totals
 * first and then pass them to compute_locked, which measures against last_sample and replaces it.
 * That sample is shared by the two, so an on-demand reading also shortens the span the loop's next
 * speed covers. The state's lock guards it together with the running flag.
 */
#include "events/traffic_emitter.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/api.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr StreamNames names{"pelio_lib::events::traffic", "Traffic"};

std::int64_t unix_millis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

std::expected<void, std::string> emit_traffic_event(AppHandle* handle, const TrafficEvent& event) {
  return emit_event(handle, events::traffic_update, traffic_event_json(event));
}

// One reading of the loop; false when the stream was found stopped.
bool traffic_poll(TrafficEmitter& emitter, AppHandle* handle, const CoreApi& api) {
  {
    // Held for the flag alone, so the request below does not run under the lock; a stop that comes
    // during the request still lets this reading's event out.
    std::shared_lock guard(emitter.state->lock);
    if (!emitter.state->running) return false;
  }
  auto totals = api.get_traffic_totals();
  if (totals) {
    log_debug(names.target, "[Traffic] Got traffic: up=" + std::to_string(totals->first) +
                                ", down=" + std::to_string(totals->second));
    TrafficEvent event;
    {
      std::unique_lock guard(emitter.state->lock);
      event = emitter.compute_locked(totals->first, totals->second);
    }
    if (auto sent = emit_traffic_event(handle, event); !sent) {
      log_warn(names.target, "Failed to emit traffic event: " + sent.error());
    }
  } else {
    log_debug(names.target, "Failed to get traffic data: " + totals.error().message_text());
    // last_sample is left alone, so the next good reading averages over the gap: a total of 1000
    // at 0 s, a failure at 1 s and 5000 at 2 s give (5000 - 1000) / 2 = 2000 bytes per second.
    TrafficEvent zero;
    zero.timestamp = unix_millis(emitter.clock());
    if (auto sent = emit_traffic_event(handle, zero); !sent) {
      log_warn(names.target, "Failed to emit zero traffic event: " + sent.error());
    }
  }
  return true;
}

}  // namespace

std::string traffic_event_json(const TrafficEvent& event) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["upload_speed"] = event.upload_speed;
  value["download_speed"] = event.download_speed;
  value["upload_total"] = event.upload_total;
  value["download_total"] = event.download_total;
  value["timestamp"] = event.timestamp;
  return json_to_text(value);
}

std::uint64_t saturating_speed(double bytes, double seconds) {
  const double speed = bytes / seconds;
  // 0 / 0 gives NaN, which compares false with everything and would slip past both range checks to
  // the cast.
  if (std::isnan(speed) || speed <= 0.0) return 0;
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

TrafficEmitter::TrafficEmitter(const Clock& clock) : clock_(clock) {}

TrafficEvent TrafficEmitter::compute_locked(std::uint64_t upload_total, std::uint64_t download_total) {
  const auto now = clock_.steady_now();
  TrafficSample& last = state->last_sample;
  TrafficEvent event;
  // The first reading has nothing to compare with: its speeds stay 0 and it only becomes the
  // sample.
  if (last.instant) {
    // A time not after the last one counts as no time passed; the division is then skipped and
    // both speeds stay 0.
    const auto elapsed = now > *last.instant ? now - *last.instant : std::chrono::steady_clock::duration::zero();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // 2.5 s is 2 + 500000000 / 1e9; with 5000 new bytes the speed is 2000.
    const double seconds = static_cast<double>(whole.count()) +
                           static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) / 1e9;
    if (seconds > 0.0) {
      // Totals that went down mean the core restarted and counts from 0 again.
      const std::uint64_t up = upload_total >= last.upload_total ? upload_total - last.upload_total : 0;
      const std::uint64_t down = download_total >= last.download_total ? download_total - last.download_total : 0;
      event.upload_speed = saturating_speed(static_cast<double>(up), seconds);
      event.download_speed = saturating_speed(static_cast<double>(down), seconds);
    }
  }
  last = TrafficSample{now, upload_total, download_total};
  event.upload_total = upload_total;
  event.download_total = download_total;
  event.timestamp = unix_millis(clock_);
  return event;
}

void TrafficEmitter::start(std::shared_ptr<AppHandle> handle) {
  // The closure holds a raw `this`, so the emitter must outlive the loop, and its own share of the
  // handle, which keeps that alive as long as the closure.
  start_emitter(*state, stop, names, [this, handle = std::move(handle)](EmitterConfig config, StopReceiver receiver) {
    auto controller = std::make_shared<LoopController>(state, config);
    run_polling_loop(polling_interval(config), std::move(receiver), names,
                     [this, handle, controller] { return traffic_poll(*this, handle.get(), controller->api()); });
  });
}

void TrafficEmitter::stop_stream() { stop_emitter(*state, stop, names); }

std::expected<TrafficEvent, std::string> TrafficEmitter::emit_once(AppHandle* handle) {
  const EmitterConfig config = emitter_config(*state);
  const CoreApi api = core_manager().client_for(config.api_base_url, config.api_secret);
  auto totals = api.get_traffic_totals();
  if (!totals) return std::unexpected("Failed to get traffic data: " + totals.error().message_text());
  // The lock is held while sending, so two readings reach the page in the order they were taken.
  std::unique_lock guard(state->lock);
  const TrafficEvent event = compute_locked(totals->first, totals->second);
  // By now last_sample is replaced, so after a failed send the next speed still counts from this
  // reading.
  if (auto sent = emit_traffic_event(handle, event); !sent) {
    return std::unexpected("Failed to emit traffic event: " + sent.error());
  }
  return event;
}

TrafficEmitter& traffic_emitter() {
  static TrafficEmitter* instance = new TrafficEmitter(system_clock_source());  // lives until the process ends
  return *instance;
}

void start_traffic_emitter(std::shared_ptr<AppHandle> handle) { traffic_emitter().start(std::move(handle)); }
void stop_traffic_emitter() { traffic_emitter().stop_stream(); }

}  // namespace pelio
