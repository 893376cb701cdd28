#pragma once
// The shutdown sequence: when the event loop ends, the system proxy is switched off and the
// proxy core stopped the way it was started. Every step runs under a time bound, so a core or
// helper service that never answers cannot keep the process from ending; a step that overruns
// is left behind (the process is ending) and the next one runs.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelio {

// What the clean-up calls of other subsystems. Every hook is required; results are ignored
// except where a value is asked for.
struct ShutdownSteps {
  // Stops the loop that re-applies the system proxy, so it cannot put the proxy back.
  std::function<void()> stop_proxy_guard;
  std::function<void()> clear_system_proxy;
  // True when the core was started through the helper service.
  std::function<bool()> core_in_service_mode;
  // PATCH {"tun": {"enable": false}} to the running core's controller.
  std::function<void()> disable_tun_through_controller;
  // "STOP" to the helper service.
  std::function<void()> send_service_stop;
  // "STATUS" to the helper service: the reply text after "OK|", or the failure.
  std::function<std::expected<std::string, std::string>()> query_service_status;
  // The core manager's own stop (sidecar child or nothing running).
  std::function<void()> stop_core;
  // Last: notes that the run ended in order (the state file's clean_shutdown); empty: nothing.
  std::function<void()> record_clean_end;
};

struct ShutdownTimeouts {
  std::chrono::milliseconds proxy_guard_stop{2000};
  std::chrono::milliseconds clear_system_proxy{5000};
  std::chrono::milliseconds core_status{3000};
  std::chrono::milliseconds tun_patch{3000};
  std::chrono::milliseconds service_stop{3000};
  std::chrono::milliseconds status_request{1000};
  // How long the core is given to report itself stopped (whole seconds are compared).
  std::chrono::seconds service_stop_wait{2};
  std::chrono::milliseconds status_pause{100};
  std::chrono::milliseconds core_stop{5000};
  std::chrono::milliseconds clean_end_record{2000};

  // The longest the whole clean-up can take.
  std::chrono::milliseconds total() const;
};

enum class RunEvent { ExitRequested, Exit, Other };

// Runs `step` on a thread of its own and waits at most `limit` for it. True when it finished
// in time; otherwise a warning names the step and the thread is left to end by itself.
// An exception thrown by the step ends the step; it is logged and counts as finished.
bool run_bounded(std::string_view step, std::chrono::milliseconds limit, std::function<void()> body);

// The clean-up itself, in order: stop the ProxyGuard, clear the system proxy, then stop the
// core: through the helper service (TUN off through the controller, STOP, wait for
// "Stopped") when it runs in service mode, through the core manager otherwise; then note the
// clean end.
void shutdown_cleanup(const ShutdownSteps& steps, const ShutdownTimeouts& timeouts);

// The run-event hook: only the exit event runs the clean-up, on a thread of its own, and
// returns when it has finished.
void on_run_event(RunEvent event, const ShutdownSteps& steps, const ShutdownTimeouts& timeouts = {});

}  // namespace pelio
