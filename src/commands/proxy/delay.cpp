// Delay tests: the core measures, through a node, how long reaching the test address takes.
// A failed measurement is the delay -1, never a failed command.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "commands/proxy/proxy_records.h"
#include "core/api.h"
#include "core/delay_test_url.h"
#include "core/manager.h"
#include "events/emitter.h"
#include "events/event_names.h"
#include "lib/command.h"
#include "utils/app_handle.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::proxy";
constexpr std::uint32_t default_timeout_ms = 5000;

struct DelayResult {
  std::string name;
  std::int64_t delay = -1;
};

Json to_json(const DelayResult& result) {
  Json out = Json::object();
  out["name"] = result.name;
  out["delay"] = result.delay;
  return out;
}

DelayResult test_proxy_delay_task(const CoreApi& api, const std::string& name, const std::string& url,
                                  std::uint32_t timeout) {
  auto answer = api.get_proxy_delay(name, url, timeout);
  return {name, answer ? static_cast<std::int64_t>(answer->delay) : -1};
}

std::string url_arg(const CommandCall& call) {
  return optional_arg<std::string>(call, "url").value_or(default_delay_test_url());
}

std::uint32_t timeout_arg(const CommandCall& call) {
  return optional_arg<std::uint32_t>(call, "timeout").value_or(default_timeout_ms);
}

CommandResult test_delay(const CommandCall& call) {
  return to_json(test_proxy_delay_task(core_manager().get_api(), text_arg(call, "name"),
                                       url_arg(call), timeout_arg(call)));
}

// How far a running test has come, to the pages: at the start, then each time another hundredth
// of the nodes has answered (every answer in a group of up to a hundred), and at the end. Counted
// in answers rather than time, so a report is never held back waiting for the next answer. Every
// report names its test, so two tests at once (two windows, two lists) each follow their own.
class ProgressReport {
 public:
  ProgressReport(std::string_view test_id, std::size_t total)
      : test_id_(test_id), total_(total), step_(std::max<std::size_t>(1, total / 100)) {
    send(0);
  }
  void answered(std::size_t done) {
    if (done >= sent_ + step_ || done >= total_) send(std::min(done, total_));
  }
  void finished() { send(total_); }

 private:
  void send(std::size_t done) {
    if (reported_ && done == sent_) return;
    reported_ = true;
    sent_ = done;
    Json payload = Json::object();
    payload["testId"] = test_id_;
    payload["done"] = done;
    payload["total"] = total_;
    (void)emit_event(global_app_handle().get(), events::delay_test_progress, payload.dump());
  }
  std::string_view test_id_;
  std::size_t total_;
  std::size_t step_;
  std::size_t sent_ = 0;
  bool reported_ = false;
};

// Measures every name at the same moment: all requests go out together, one connection each,
// so a whole group takes about as long as its slowest node. The results keep the order of
// `names`.
std::vector<DelayResult> measure_all(const CoreApi& api, const std::vector<std::string>& names,
                                     const std::string& url, std::uint32_t timeout, std::string_view test_id) {
  std::vector<DelayResult> results;
  results.reserve(names.size());
  ProgressReport progress(test_id, names.size());
  const auto answers =
      api.get_proxy_delays(names, url, timeout, [&progress](std::size_t done) { progress.answered(done); });
  progress.finished();
  for (std::size_t i = 0; i < names.size(); ++i) {
    results.push_back({names[i], answers[i] ? static_cast<std::int64_t>(answers[i]->delay) : -1});
  }
  return results;
}

// Waits until the current controller answers or the wait a start may take has passed.
void wait_for_controller(CoreManager& manager) {
  const CoreTimings timings = manager.timings();
  const auto limit = std::chrono::steady_clock::now() + timings.api_ready_default;
  while (!manager.starting() && manager.mode() != CoreMode::NotRunning && !manager.get_api().health_check() &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(timings.api_ready_pause);
  }
}

// Waits for a start of the core that is under way to end; whether the controller answers then.
bool wait_for_start(CoreManager& manager) {
  const CoreTimings timings = manager.timings();
  const auto limit = std::chrono::steady_clock::now() + timings.ready_timeout + timings.api_ready_default;
  while (manager.starting() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(timings.api_ready_pause);
  return manager.get_api().health_check().has_value();
}

bool none_answered(const std::vector<DelayResult>& results) {
  return std::none_of(results.begin(), results.end(), [](const DelayResult& result) { return result.delay > 0; });
}

// No core runs and none is being started: nothing to measure through. The page names the cause
// by the code, in its own language.
AppError no_core_error() {
  return AppError::core_detail("Core is not running", "Start the proxy core before testing delays");
}

// A test id as long as this is plenty for any page's own numbering; a longer one is refused
// rather than sent back in every progress report.
constexpr std::size_t max_test_id_length = 64;

// The id the page gave its test, or one drawn here for a caller that gave none.
std::optional<std::string> test_id_arg(const CommandCall& call) {
  static std::atomic<std::uint64_t> drawn{0};
  auto given = optional_arg<std::string>(call, "testId");
  if (!given) return "delay-" + std::to_string(drawn.fetch_add(1) + 1);
  if (given->empty() || given->size() > max_test_id_length) return std::nullopt;
  return given;
}

CommandResult test_all_delay(const CommandCall& call) {
  const auto test_id = test_id_arg(call);
  if (!test_id) {
    return reject(AppError::message("testId must be 1 to " + std::to_string(max_test_id_length) + " characters"));
  }
  const std::string url = url_arg(call);
  const std::uint32_t timeout = timeout_arg(call);
  CoreManager& manager = core_manager();
  const std::uint64_t starts_before = manager.start_count();
  const bool started_during = manager.starting();
  CoreApi api = manager.get_api();
  auto proxies = api.fetch_proxy_members();
  if (!proxies) {
    // A core being started is waited for; with none, the test is refused at once.
    const bool start_under_way = started_during || manager.starting() || manager.start_count() != starts_before;
    if (!start_under_way && manager.mode() == CoreMode::NotRunning) return reject(no_core_error());
    // A core of ours that does not answer may be one lost a moment ago, which the status stream
    // is about to start again: waited for as a start is.
    if (!start_under_way) wait_for_controller(manager);
    if (!wait_for_start(manager)) {
      if (manager.mode() == CoreMode::NotRunning) return reject(no_core_error());
      return reject(wrap_runtime_error(proxies.error()));
    }
    api = manager.get_api();
    proxies = api.fetch_proxy_members();
    if (!proxies) return reject(wrap_runtime_error(proxies.error()));
  }

  std::vector<std::string> names;
  if (const auto group = optional_arg<std::string>(call, "group")) {
    const auto entry = proxies->proxies.find(*group);
    if (entry != proxies->proxies.end() && entry->second.all) names = *entry->second.all;
  } else {
    for (const auto& [name, info] : proxies->proxies) {
      if (!is_group_type(info.type)) names.push_back(name);
    }
  }
  log_info(log_target, "Testing delay for " + std::to_string(names.size()) + " proxies");

  auto measured = measure_all(api, names, url, timeout, *test_id);
  // Not one answer, and a start of the core overlapped the test: that is the core starting (or
  // restarting) under it, not what the nodes do, so they are measured again once it answers.
  // Nodes that all failed with the core up all along (an offline machine) are the result.
  const bool overlapped = started_during || manager.starting() || manager.start_count() != starts_before;
  if (!names.empty() && none_answered(measured) && overlapped) {
    if (wait_for_start(manager)) {
      log_info(log_target, "No node answered the delay test: measuring again with the core ready");
      api = manager.get_api();
      measured = measure_all(api, names, url, timeout, *test_id);
    } else if (manager.mode() == CoreMode::NotRunning) {
      return reject(no_core_error());  // the start failed: there is no core to measure through
    }
  }
  std::vector<DelayResult> results;
  std::uint32_t success_count = 0;
  std::uint32_t failed_count = 0;
  for (auto& result : measured) {
    ++(result.delay > 0 ? success_count : failed_count);
    results.push_back(std::move(result));
  }
  // Fastest first; only -1 (no answer) goes last. Ties keep the group's order.
  std::stable_sort(results.begin(), results.end(), [](const DelayResult& a, const DelayResult& b) {
    if ((a.delay == -1) != (b.delay == -1)) return b.delay == -1;
    return a.delay != -1 && a.delay < b.delay;
  });
  log_info(log_target, "Delay test completed: " + std::to_string(success_count) + " success, " +
                           std::to_string(failed_count) + " failed");

  Json list = Json::array();
  for (const auto& result : results) list.push_back(to_json(result));
  Json summary = Json::object();
  summary["results"] = std::move(list);
  summary["successCount"] = success_count;
  summary["failedCount"] = failed_count;
  summary["testId"] = *test_id;
  return summary;
}

constexpr ArgSpec test_delay_args[] = {
    {"name", ArgType::String},
    {"url", ArgType::String, true},
    {"timeout", ArgType::U32, true},
};
constexpr ArgSpec test_all_delay_args[] = {
    {"testId", ArgType::String, true},
    {"group", ArgType::String, true},
    {"url", ArgType::String, true},
    {"timeout", ArgType::U32, true},
};

constexpr CommandEntry entries[] = {
    {"test_delay", test_delay, test_delay_args},
    {"test_all_delay", test_all_delay, test_all_delay_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(proxy_delay){pelio::entries};
