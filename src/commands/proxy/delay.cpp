// Delay tests: the core measures, through a node, how long reaching the test address takes.
// A failed measurement is the delay -1, never a failed command.

#include <algorithm>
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
#include "lib/command.h"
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

// Measures every name at the same moment: all requests go out together, one connection each,
// so a whole group takes about as long as its slowest node. The results keep the order of
// `names`.
std::vector<DelayResult> measure_all(const CoreApi& api, const std::vector<std::string>& names,
                                     const std::string& url, std::uint32_t timeout) {
  std::vector<DelayResult> results;
  results.reserve(names.size());
  const auto answers = api.get_proxy_delays(names, url, timeout);
  for (std::size_t i = 0; i < names.size(); ++i) {
    results.push_back({names[i], answers[i] ? static_cast<std::int64_t>(answers[i]->delay) : -1});
  }
  return results;
}

// Whether the controller answers, waiting for it as long as a start may take.
bool wait_for_controller(const CoreApi& api) {
  const CoreTimings timings = core_manager().timings();
  const auto start = std::chrono::steady_clock::now();
  while (!api.health_check()) {
    if (std::chrono::steady_clock::now() - start >= timings.api_ready_default) return false;
    std::this_thread::sleep_for(timings.api_ready_pause);
  }
  return true;
}

bool none_answered(const std::vector<DelayResult>& results) {
  return std::none_of(results.begin(), results.end(), [](const DelayResult& result) { return result.delay > 0; });
}

CommandResult test_all_delay(const CommandCall& call) {
  const std::string url = url_arg(call);
  const std::uint32_t timeout = timeout_arg(call);
  const CoreApi api = core_manager().get_api();
  auto proxies = api.fetch_proxies();
  // A test asked for while the core starts waits for it rather than failing.
  if (!proxies && wait_for_controller(api)) proxies = api.fetch_proxies();
  if (!proxies) return reject(wrap_runtime_error(proxies.error()));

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

  auto measured = measure_all(api, names, url, timeout);
  // Not one answer can be a core that was starting or reloading under the test, not nodes that
  // all failed: once the controller answers, the nodes are measured again and that is the result.
  if (!names.empty() && none_answered(measured)) {
    if (!wait_for_controller(api)) return reject(AppError::message("核心未就绪，无法测试延迟"));
    log_info(log_target, "No node answered the delay test: measuring again with the core ready");
    measured = measure_all(api, names, url, timeout);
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
  return summary;
}

constexpr ArgSpec test_delay_args[] = {
    {"name", ArgType::String},
    {"url", ArgType::String, true},
    {"timeout", ArgType::U32, true},
};
constexpr ArgSpec test_all_delay_args[] = {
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
