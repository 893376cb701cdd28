/*
 * Finds a TV by probing the hosts of the adapters' /24 networks in parallel. scan_for_tv turns the
 * prefixes into one shared list of targets, starts the workers through Runtime and waits for all
 * of their futures before it reads the result. Workers draw from the list until it runs out or one
 * of them sets the found flag. That flag stops new probes, not those already under way.
 */
#include "pairing/tv_scan.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pairing/pairing_session.h"
#include "platform/tcp_socket.h"
#include "system/adapter_source.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::pairing::scan";

// queue_mutex guards next and result_mutex guards result. targets needs no lock because it is
// filled before the workers start and only read afterwards.
struct ScanState {
  std::vector<std::string> targets;
  std::mutex queue_mutex;
  std::size_t next = 0;
  std::atomic<bool> found{false};
  std::mutex result_mutex;
  std::optional<DiscoveredTv> result;
};

// Reading and advancing the index under one lock gives each entry to a single worker.
std::optional<std::string> take_target(ScanState& state) {
  std::lock_guard lock(state.queue_mutex);
  if (state.next >= state.targets.size()) return std::nullopt;
  return state.targets[state.next++];
}

void scan_worker(ScanState& state, std::uint16_t port, std::chrono::milliseconds timeout) {
  while (!state.found.load()) {
    auto target = take_target(state);
    // A second look at the flag: another worker may have found a TV while this one waited for the
    // queue lock.
    if (!target || state.found.load()) return;
    if (!probe_tv(*target, port, timeout)) continue;
    // Raised before the result is stored, which is fine because scan_for_tv reads the result only
    // after every worker has ended. Two probes under way together can both succeed, and the later
    // store then wins.
    state.found.store(true);
    std::lock_guard lock(state.result_mutex);
    state.result = DiscoveredTv{*target, port};
    return;
  }
}

}  // namespace

std::vector<std::string> collect_scan_subnets(AdapterSource& adapters) {
  std::vector<std::string> prefixes;
  if (auto listed = adapters.adapters()) {
    for (const auto& adapter : *listed) {
      for (const auto& address : adapter.addresses) {
        if (!address.ipv4 || address.bytes[0] == 127 || (address.bytes[0] == 169 && address.bytes[1] == 254)) {
          continue;
        }
        const std::string prefix = std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
                                   std::to_string(address.bytes[2]);
        if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) continue;
        prefixes.push_back(prefix);
        log_debug(log_target, "发现网络接口 " + adapter.name + ": " + address.text + " -> 网段 " + prefix);
      }
    }
  }
  if (prefixes.empty()) prefixes = {"192.168.1", "192.168.0"};
  return prefixes;
}

bool probe_tv(const std::string& target, std::uint16_t port, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  auto connection = platform::TcpConnection::connect(target, port, steady_clock::now() + timeout);
  if (!connection) return false;
  const std::string request = "GET /pairing/info HTTP/1.1\r\nHost: " + target + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  // Each step gets a fresh deadline, so one probe can last about three times the timeout, 300 ms
  // for a timeout of 100 ms.
  if (!connection->write_all(request, steady_clock::now() + timeout)) return false;
  // The request asks the server to close after its reply, so the whole reply is what arrives
  // until then; one short read could stop inside the headers and miss the body.
  const auto deadline = steady_clock::now() + timeout;
  std::string reply;
  char buffer[1024];
  while (reply.size() < tv_probe_read_limit) {
    // Asks only for the room left: with 4000 bytes read and a limit of 4096, at most 96 more.
    auto got = connection->read_some(buffer, std::min(sizeof buffer, tv_probe_read_limit - reply.size()), deadline);
    if (!got) {
      // A time-out after part of the reply still judges what came.
      if (reply.empty()) return false;
      break;
    }
    if (*got == 0) break;
    reply.append(buffer, *got);
  }
  if (reply.empty()) return false;
  const std::string text = utf8_lossy(reply);
  return text.find("200") != std::string::npos && text.find("remainingSeconds") != std::string::npos;
}

std::optional<DiscoveredTv> scan_for_tv(AdapterSource& adapters, std::chrono::milliseconds timeout) {
  const std::uint16_t port = pairing_first_port;
  const auto prefixes = collect_scan_subnets(adapters);
  std::string listed = "[";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += debug_quoted(prefixes[i]);
  }
  log_info(log_target, "扫描网段: " + listed + "]");

  // Each task holds a share of the state, so it lives as long as any task that uses it.
  auto state = std::make_shared<ScanState>();
  state->targets.reserve(prefixes.size() * 254);
  for (const auto& prefix : prefixes) {
    for (int host = 1; host <= 254; ++host) state->targets.push_back(prefix + "." + std::to_string(host));
  }

  std::vector<std::future<void>> workers;
  workers.reserve(tv_scan_workers);
  for (std::size_t i = 0; i < tv_scan_workers; ++i) {
    // The packaged task carries a worker's exception into its future. It is move-only, so the
    // shared pointer is what lets the spawned lambda be copied.
    auto task = std::make_shared<std::packaged_task<void()>>([state, port, timeout] { scan_worker(*state, port, timeout); });
    workers.push_back(task->get_future());
    Runtime::instance().spawn([task] { (*task)(); });
  }
  for (auto& worker : workers) {
    try {
      worker.get();
    } catch (...) {
      // A worker that failed has only lost its own probes.
    }
  }

  std::lock_guard lock(state->result_mutex);
  auto result = std::exchange(state->result, std::nullopt);
  if (result) log_info(log_target, "HTTP 扫描发现 TV: " + result->ip + ":" + std::to_string(result->port));
  return result;
}

// No TV becomes JSON null, not an empty object.
Json discovered_tv_json(const std::optional<DiscoveredTv>& tv) {
  if (!tv) return nullptr;
  Json out = Json::object();
  out["ip"] = tv->ip;
  out["port"] = tv->port;
  return out;
}

}  // namespace pelio
