// The public-address commands: the real and the proxied address with their country, emptying
// the real address's cache, and whether traffic passes the proxy.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "netcheck/public_ip.h"
#include "netcheck/readiness.h"

namespace pelio {
namespace {

// Shared ending of both address commands, so that the real and the proxied address reach the pages
// in the same form and their errors are passed on the same way.
CommandResult answer_address(const Result<PublicAddressInfo>& info) {
  if (!info) return reject(info.error());
  return public_address_json(*info);
}

CommandResult get_real_ip_command(const CommandCall&) { return answer_address(get_real_ip()); }

CommandResult get_proxy_ip_command(const CommandCall&) { return answer_address(get_proxy_ip()); }

CommandResult clear_ip_cache_command(const CommandCall&) {
  clear_ip_cache();
  return Json(nullptr);
}

CommandResult verify_proxy_ready_command(const CommandCall& call) {
  // Stays empty when "timeoutMs" is missing or null, and verify_proxy_ready then gets no limit
  // from the caller. A 0 is passed on as 0, not taken as absent.
  std::optional<std::uint64_t> timeout_ms;
  if (const auto found = call.args.find("timeoutMs"); found != call.args.end() && !found->is_null()) {
    timeout_ms = found->get<std::uint64_t>();
  }
  const auto ready = verify_proxy_ready(timeout_ms);
  // This asks whether the check gave a result, not what the result says: only an error rejects the
  // call, and the value itself goes back as the reply.
  if (!ready) return reject(ready.error());
  return Json(*ready);
}

constexpr ArgSpec verify_args[] = {{"timeoutMs", ArgType::U64, true}};

constexpr CommandEntry entries[] = {
    {"get_real_ip", get_real_ip_command},
    {"get_proxy_ip", get_proxy_ip_command},
    {"clear_ip_cache", clear_ip_cache_command},
    {"verify_proxy_ready", verify_proxy_ready_command, verify_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(system_ip){pelio::entries};
