/*
 * Talks to the helper service over its local channel, opening a new connection for each request.
 * Every request goes through send_request, which returns the reply as it came; STOP, START, STATUS
 * and the version query then pass it through accepted_reply, which turns the "OK|" and "ERR|"
 * prefixes into a value or an error. The readiness wait works on the raw reply instead, because
 * any answer proves that the service is listening. Time and pauses come from the options when set
 * there.
 */
#include "service/ipc_client.h"

#include <algorithm>
#include <thread>

#include "platform/ipc_client.h"
#include "platform/service_ipc.h"
#include "utils/base64.h"
#include "utils/clock.h"
#include "utils/file.h"
#include "utils/io_error.h"
#include "utils/log.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::service::ipc";

std::unexpected<std::string> fail_text(std::string text) { return std::unexpected(std::move(text)); }

// The limit as the not-ready text writes it ("5s").
std::string limit_text(std::chrono::milliseconds limit) { return duration_text(limit); }

}  // namespace

ServiceIpcClient::ServiceIpcClient(ServiceIpcOptions options) : options_(std::move(options)) {
  // Filled in once here, so endpoint() and the error texts name the real path even when the caller
  // gave none.
  if (options_.endpoint.empty()) options_.endpoint = platform::helper_service_socket_path();
}

TextResult<std::string> ServiceIpcClient::send_request(std::string_view request) const {
  const std::string endpoint = path_to_text(options_.endpoint);
  log_debug(log_target, "IPC send_request to pipe: " + endpoint);
  // Local to this call, so the connection is given up on every return and is never used for a
  // second request.
  auto connection = platform::ipc_connect(options_.endpoint, options_.connect_wait);
  if (!connection) {
    const std::string error = io_error_text(connection.error().code);
    log_debug(log_target, "Failed to open pipe " + endpoint + ": " + error);
    return fail_text("Failed to connect to service: " + error);
  }
  log_debug(log_target, "Pipe opened, sending request: " + std::string(request));
  if (auto written = (*connection)->write_all(request); !written) {
    return fail_text("Failed to send request: " + io_error_text(written.error().code));
  }
  const auto reply = (*connection)->read_reply(platform::helper_ipc_message_limit);
  if (!reply) return fail_text("Failed to read response: " + io_error_text(reply.error().code));
  std::string text = utf8_lossy(*reply);
  log_debug(log_target, "IPC response: " + text);
  return text;
}

TextResult<std::string> ServiceIpcClient::accepted_reply(std::string_view request) const {
  auto reply = send_request(request);
  if (!reply) return reply;
  const std::string_view text = *reply;
  // Only the first prefix is cut: "OK|Running|42" gives "Running|42". A bare "OK" without the bar
  // does not match and ends as an unexpected response.
  if (text.starts_with("OK|")) return std::string(text.substr(3));
  if (text.starts_with("ERR|")) return fail_text(std::string(text.substr(4)));
  return fail_text("Unexpected response: " + *reply);
}

TextResult<void> ServiceIpcClient::send_stop() const {
  if (auto reply = accepted_reply("STOP"); !reply) return std::unexpected(reply.error());
  return {};
}

TextResult<std::string> ServiceIpcClient::query_status() const { return accepted_reply("STATUS"); }

TextResult<std::string> ServiceIpcClient::query_version() const { return accepted_reply("VERSION"); }

TextResult<void> ServiceIpcClient::send_start(std::string_view config_path, std::string_view core_path) const {
  if (auto reply = accepted_reply(start_request(config_path, core_path)); !reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

TextResult<void> ServiceIpcClient::wait_for_service_ready() const {
  const std::string endpoint = path_to_text(options_.endpoint);
  const auto started = steady_now();
  log_info(log_target, "Waiting for service IPC on pipe: " + endpoint);
  std::uint32_t attempts = 0;
  // With the default timings the pauses are 100, 200, 400, then 500 ms each time.
  auto pause = options_.ready.first_pause;
  // The limit is checked before each attempt only: the last attempt may start just before it.
  while (steady_now() - started < options_.ready.limit) {
    ++attempts;
    // Uses send_request rather than query_version, which would turn an "ERR|" reply into a failure
    // and keep the wait going.
    const auto reply = send_request("VERSION");
    if (reply) {
      log_info(log_target, "Service ready after " + std::to_string(attempts) + " attempts (" +
                               duration_text(steady_now() - started) + "), response: " + *reply);
      const std::string_view ours = platform::helper_service_version();
      // The prefix test comes first, so an error text is not mistaken for a version. A different
      // version is only logged; the wait still succeeds.
      if (reply->starts_with("OK|") && std::string_view(*reply).substr(3) != ours) {
        log_warn(log_target, "The helper service runs version " + reply->substr(3) + ", this client is " +
                                 std::string(ours) + ": a service of another installation or left running from "
                                 "before an upgrade (restarting it starts this installation's)");
      }
      return {};
    }
    // Logs failures 1, 2, 3, 5, 10, 15 and so on, to keep a long wait from filling the log.
    if (attempts <= 3 || attempts % 5 == 0) {
      log_debug(log_target, "IPC attempt " + std::to_string(attempts) + " failed: " + reply.error());
    }
    sleep_for(pause);
    pause = std::min(pause * 2, options_.ready.longest_pause);
  }
  // Names the configured limit, not the time passed, which can be longer since neither a pause nor
  // a request is cut short at the limit.
  return fail_text("Service IPC not ready after " + std::to_string(attempts) + " attempts (" +
                   limit_text(options_.ready.limit) + "). Pipe: " + endpoint);
}

std::chrono::steady_clock::time_point ServiceIpcClient::steady_now() const {
  // A replaced clock must move on as the replaced sleep is called, or the readiness loop never
  // reaches its limit while the service is silent.
  return options_.clock != nullptr ? options_.clock->steady_now() : std::chrono::steady_clock::now();
}

void ServiceIpcClient::sleep_for(std::chrono::milliseconds pause) const {
  if (options_.sleep) {
    options_.sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

std::string start_request(std::string_view config_path, std::string_view core_path) {
  // Base64 text never contains "|", so a path with that character cannot be taken for a field
  // boundary.
  return "START|" + base64_encode(utf8_lossy(config_path)) + "|" + base64_encode(utf8_lossy(core_path));
}

}  // namespace pelio
