// The loopback bridge of `pelio --serve` under a browser's load: keep-alive connections, each
// sending one request after the other, at concurrency 1 and 32. The server is built as
// `pelio --serve` builds it (embedded pages, access list, the program's dispatcher).
//
// Requests: `get_version` through POST /__bridge/invoke, a static asset (/index.html, brotli as
// a browser accepts it), a miss (a path of no asset, answered with the entry page) and a refusal
// (no token: 403, the cheapest answer the server gives). Counters: p50_ms, p99_ms, req_per_s;
// `vs_cheapest` is a request's p50 over the refusal's p50 at the same concurrency. BM_EventDelay
// measures how long an emitted event takes to reach a listener of /__bridge/events.
//
// Targets: get_version p50 under 1 ms at c=1, within 1.5x of the cheapest request.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "lib/dispatcher.h"
#include "shell/bridge_server.h"
#include "shell/web_assets.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* token = "bridge-bench-token";
// How long each case keeps its connections busy.
constexpr auto run_time = std::chrono::seconds(3);

struct Server {
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>());
  std::unique_ptr<BridgeServer> bridge;

  Server() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto access = access_list_check(app_access_list(), [this](std::string_view origin) { return bridge->is_own_origin(origin); });
    bridge = std::make_unique<BridgeServer>(dispatcher, app, table_web_assets(embedded_asset_table()), std::move(access),
                                            BridgeOptions{0, token});
    if (!bridge->start()) throw std::runtime_error("the bridge did not start");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(bridge->port()) + path; }
};

Server& server() {
  static Server* instance = new Server();  // lives until the process ends
  return *instance;
}

enum class Kind { GetVersion, Asset, Miss, Refused };

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One keep-alive connection sending requests of one kind until the deadline.
std::vector<double> connection_loop(Kind kind, Clock::time_point deadline, std::atomic<bool>& failed) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  const Server& s = server();
  if (kind != Kind::Refused) headers = curl_slist_append(headers, (std::string("X-Pelio-Token: ") + token).c_str());
  static const std::string body = R"({"cmd":"get_version","args":{}})";
  switch (kind) {
    case Kind::GetVersion:
      curl_easy_setopt(curl, CURLOPT_URL, s.url("/__bridge/invoke").c_str());
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      break;
    case Kind::Asset:
      curl_easy_setopt(curl, CURLOPT_URL, s.url("/index.html").c_str());
      headers = curl_slist_append(headers, "Accept-Encoding: br");  // passed through, as to a browser
      break;
    case Kind::Miss:
      curl_easy_setopt(curl, CURLOPT_URL, s.url("/no/such/page").c_str());
      headers = curl_slist_append(headers, "Accept-Encoding: br");
      break;
    case Kind::Refused: curl_easy_setopt(curl, CURLOPT_URL, s.url("/__bridge/invoke").c_str()); break;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  std::vector<double> latencies;
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != (kind == Kind::Refused ? 403 : 200)) {
      failed = true;
      break;
    }
    latencies.push_back(ms);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return latencies;
}

struct Figures {
  double p50 = 0, p99 = 0, per_second = 0;
};

Figures measure(Kind kind, int connections, std::atomic<bool>& failed) {
  const auto start = Clock::now();
  const auto deadline = start + run_time;
  std::vector<std::vector<double>> results(connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] { results[i] = connection_loop(kind, deadline, failed); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& r : results) all.insert(all.end(), r.begin(), r.end());
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]; };
  return {at(0.50), at(0.99), static_cast<double>(all.size()) / seconds};
}

// The refusal's p50 per concurrency, measured first (the benchmarks run in registration order).
std::map<int, double> cheapest_p50;

void run_case(benchmark::State& state, Kind kind) {
  server();
  const int connections = static_cast<int>(state.range(0));
  std::atomic<bool> failed{false};
  Figures f;
  for (auto _ : state) {
    f = measure(kind, connections, failed);
    state.SetIterationTime(std::chrono::duration<double>(run_time).count());
  }
  if (failed) state.SkipWithError("a request failed");
  if (kind == Kind::Refused) cheapest_p50[connections] = f.p50;
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["req_per_s"] = f.per_second;
  if (auto it = cheapest_p50.find(connections); it != cheapest_p50.end() && it->second > 0) {
    state.counters["vs_cheapest"] = f.p50 / it->second;
  }
}

void BM_Refused(benchmark::State& state) { run_case(state, Kind::Refused); }
void BM_GetVersion(benchmark::State& state) { run_case(state, Kind::GetVersion); }
void BM_StaticAsset(benchmark::State& state) { run_case(state, Kind::Asset); }
void BM_Miss(benchmark::State& state) { run_case(state, Kind::Miss); }
BENCHMARK(BM_Refused)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetVersion)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticAsset)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Miss)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An event emitted in the back end until its frame arrives at a listener of the event stream,
// read by a plain socket so nothing on the client's side holds it back.
void BM_EventDelay(benchmark::State& state) {
  Server& s = server();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(s.bridge->port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string request = "GET /__bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.bridge->port()) +
                              "\r\nX-Pelio-Token: " + token + "\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string seen;
  char buffer[4096];
  auto read_until = [&](const std::string& marker) {
    while (seen.find(marker) == std::string::npos) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    seen.erase(0, seen.find(marker) + marker.size());
    return true;
  };
  if (!read_until(": connected")) {
    state.SkipWithError("no event stream");
    return;
  }
  std::vector<double> delays;
  int n = 0;
  for (auto _ : state) {
    const std::string marker = "\"n\":" + std::to_string(++n) + "}";
    const auto start = Clock::now();
    s.app->emit("bench-event", "{\"n\":" + std::to_string(n) + "}");
    if (!read_until(marker)) {
      state.SkipWithError("the stream ended");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delays.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
  }
  ::close(fd);
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    state.counters["p50_ms"] = delays[delays.size() / 2];
    state.counters["p99_ms"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  }
}
BENCHMARK(BM_EventDelay)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelio
