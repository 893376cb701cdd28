#pragma once
// What the status and traffic emitters share: the state cell (configuration and running flag,
// each stream adding its own fields), the one-shot stop channel, the start, stop and update
// operations, and the polling loop that waits one interval (or the stop signal) before every
// poll.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/api.h"
#include "events/emitter_config.h"
#include "utils/stop_channel.h"

namespace pelio {

class AppHandle;

// Sends a named event with its JSON text to every window through `handle`; the error is the
// reason it could not be sent.
std::expected<void, std::string> emit_event(AppHandle* handle, std::string_view name,
                                            std::string payload_json);


// The part of an emitter's state cell that both streams have. One read-write lock guards it and
// the stream's own fields; it is never held across a controller request.
struct EmitterState {
  mutable std::shared_mutex lock;
  EmitterConfig config;
  bool running = false;
  std::uint64_t published = 0;  // how often the core manager published its controller here
};

// The stop cell: the sending end of the running loop's channel, behind its own lock, which is
// never taken while the state cell's lock is held.
struct StopCell {
  std::mutex lock;
  std::optional<StopSender> stop_signal;
};

// The texts that name a stream in the shared operations' log lines.
struct StreamNames {
  std::string_view target;   // log target of the stream's module
  std::string_view stream;   // "Status" or "Traffic"
};

// Starts the stream unless it runs: `launch` receives the configuration copy and the receiving
// end and starts the loop. Logs "<Stream> emitter already running" (WARN) or "<Stream> event
// emitter started" (INFO).
void start_emitter(EmitterState& state, StopCell& stop, const StreamNames& names,
                   const std::function<void(EmitterConfig, StopReceiver)>& launch);
// Stops the stream if it runs and logs "<Stream> event emitter stopped"; silent otherwise.
void stop_emitter(EmitterState& state, StopCell& stop, const StreamNames& names);
// Replaces the stored configuration; a running loop keeps the copy it started with.
void update_emitter_config(EmitterState& state, EmitterConfig config);
// The same for the core manager's own controller after a start of its core; a running loop
// takes it from its next poll on (LoopController).
void publish_emitter_config(EmitterState& state, EmitterConfig config);

// The controller client a running loop polls with: one for the configuration copy it started
// with, until the core manager publishes its controller anew (a start of the client's own core,
// a restart by the crash recovery among them, which draws a new secret and may move the port):
// from the next poll on, one for the published configuration. Used on the loop's thread only.
class LoopController {
 public:
  LoopController(std::shared_ptr<const EmitterState> state, const EmitterConfig& started_with);
  const CoreApi& api();

 private:
  std::shared_ptr<const EmitterState> state_;
  std::uint64_t seen_ = 0;
  std::optional<CoreApi> api_;
};
bool emitter_running(const EmitterState& state);
EmitterConfig emitter_config(const EmitterState& state);

// Runs `poll` one interval after the start and then one interval after the end of each poll,
// until the stop channel completes ("<Stream> polling loop received stop signal") or `poll`
// answers false (it found the stream stopped); then logs "<Stream> polling loop exited" at DEBUG.
// Every loop's polls run on one thread of the process, one after another (so polls never
// overlap); a loop due within half its interval (at most 0.5 s) of another's poll is polled with
// it, so loops of one interval share their wake-ups. Returns at once.
void run_polling_loop(std::chrono::milliseconds interval, StopReceiver stop, const StreamNames& names,
                      std::function<bool()> poll);

// The pause of a configuration. An interval beyond about 34 years is held there, so the
// timer's arithmetic cannot overflow into a negative pause (which would poll without rest).
std::chrono::milliseconds polling_interval(const EmitterConfig& config);

// Unix milliseconds of the wall clock now.
std::int64_t unix_millis_now();

}  // namespace pelio
