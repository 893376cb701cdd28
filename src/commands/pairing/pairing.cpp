// Pairing a TV with another device: the TV's pairing server and session, and the scan with which
// the other device finds the TV. Failures reach the pages as their plain text.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "lib/command.h"
#include "pairing/pairing_service.h"
#include "pairing/tv_scan.h"
#include "system/adapter_source.h"

namespace pelio {
namespace {

CommandResult start_pairing_service(const CommandCall&) {
  auto started = pairing_service()->start();
  if (!started) return reject_text(started.error());
  return *started;
}

CommandResult stop_pairing_service(const CommandCall&) {
  pairing_service()->stop();
  return Json(nullptr);
}

CommandResult get_pairing_status(const CommandCall&) { return pairing_service()->status(); }

CommandResult poll_pairing_result(const CommandCall&) {
  auto polled = pairing_service()->poll();
  if (!polled) return reject_text(polled.error());
  return *polled;
}

// An hour bounds every step far beyond any sensible value and keeps the deadlines representable.
constexpr std::uint64_t max_scan_timeout_ms = 3'600'000;

CommandResult scan_for_tv_command(const CommandCall& call) {
  const auto timeout_ms = optional_arg<std::uint64_t>(call, "timeoutMs");
  const auto timeout = timeout_ms ? std::chrono::milliseconds(std::min(*timeout_ms, max_scan_timeout_ms))
                                  : tv_scan_default_timeout;
  return discovered_tv_json(scan_for_tv(*adapter_source(), timeout));
}

constexpr ArgSpec scan_args[] = {{"timeoutMs", ArgType::U64, true}};

constexpr CommandEntry entries[] = {
    {"start_pairing_service", start_pairing_service},
    {"stop_pairing_service", stop_pairing_service},
    {"get_pairing_status", get_pairing_status},
    {"poll_pairing_result", poll_pairing_result},
    {"scan_for_tv", scan_for_tv_command, scan_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(pairing){pelio::entries};
