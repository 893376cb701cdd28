// Delay test of a 1,000-node group on the stand-in core, every node a loopback listener that the
// stand-in reaches in 200 ms more than the connect takes (the time a real core spends reaching
// the test address through a node). The target: the whole group within 3 times the slowest
// single test. Counters: "slowest_single_ms" (the slowest of single-node tests over a sample of
// the group) and "ratio" (group time over it).
//
// The floor, measured in the same run: a minimal client (non-blocking sockets and epoll, nothing
// else) sends the same 1,000 delay requests to the stand-in at the same moment, one connection
// each, and waits for every answer. The rounds alternate between it and the command. "floor_ms"
// is its mean time, "floor_ratio" that over the slowest single test, and "vs_floor" the command's
// time over the floor's (target 1.2). The command also fetches the group's member list first,
// which the floor does not: "list_ms" is that fetch alone (GET /proxies and reading the answer),
// timed in each round, and "vs_floor_after_list" the command's time without it over the floor's.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/api.h"
#include "core/delay_test_url.h"
#include "core/manager.h"
#include "lib/dispatcher.h"
#include "platform/open_files.h"
#include "state/app_state.h"
#include "utils/percent.h"

extern char** environ;

namespace {

constexpr int node_count = 1000;

// 1,000 listeners on 127.0.0.1 and a thread that accepts and closes whatever connects, so a
// listener's backlog never fills however often it is measured.
class Listeners {
 public:
  Listeners() {
    for (int i = 0; i < node_count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot open a loopback listener");
      }
      fds_.push_back({fd, POLLIN, 0});
      ports_.push_back(ntohs(address.sin_port));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        if (::poll(fds_.data(), fds_.size(), 100) <= 0) continue;
        for (auto& p : fds_) {
          if (p.revents & POLLIN) {
            for (int c; (c = ::accept(p.fd, nullptr, nullptr)) >= 0;) ::close(c);
          }
        }
      }
    });
  }
  ~Listeners() {
    stop_ = true;
    thread_.join();
    for (auto& p : fds_) ::close(p.fd);
  }
  const std::vector<int>& ports() const { return ports_; }

 private:
  std::vector<pollfd> fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The stand-in core with a group "All" of every listener, its controller on a free port.
class StandIn {
 public:
  explicit StandIn(const Listeners& listeners) {
    folder_ = std::filesystem::temp_directory_path() / ("pelio-delay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    port_ = free_port();
    std::ofstream yaml(folder_ / "config.yaml");
    yaml << "external-controller: 127.0.0.1:" << port_ << "\nmixed-port: 0\nproxies:\n";
    for (int i = 0; i < node_count; ++i) {
      yaml << "  - {name: n" << i << ", type: ss, server: 127.0.0.1, port: " << listeners.ports()[i]
           << ", cipher: aes-128-gcm, password: p}\n";
    }
    yaml << "proxy-groups:\n  - {name: All, type: select, proxies: [";
    for (int i = 0; i < node_count; ++i) yaml << (i ? ", " : "") << "n" << i;
    yaml << "]}\nrules:\n  - MATCH,All\n";
    yaml.close();
    std::ofstream(folder_ / "core-double.json") << R"({"delay_test_ms": 200, "journal": "/dev/null"})";

    const std::string program = std::string(PELIO_BINARY_DIR) + "/bin/pelio-core-double";
    std::vector<std::string> args{program, "-d", folder_.string(), "-f", (folder_ / "config.yaml").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    const pelio::CoreApi api(base_url(), std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!api.health_check()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the stand-in did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(folder_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Waits until the stand-in has ended the threads of the connections a run opened (it serves
  // each connection on a thread of its own), so the next run does not pay for their teardown.
  void wait_until_settled() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threads() > settled_threads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static constexpr int settled_threads = 16;

  int threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    }
    return 0;
  }

  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct World {
  // 1,000 listeners, and one controller connection per node at the same moment.
  bool raised = (pelio::platform::raise_open_file_limit(), true);
  Listeners listeners;
  StandIn core{listeners};
  pelio::Dispatcher dispatcher{std::make_shared<pelio::AppState>()};
  double slowest_single_ms = 0;

  World() {
    pelio::core_manager().set_api(core.base_url(), std::nullopt);
    // The slowest single test over a sample spread across the group.
    for (int i = 0; i < node_count; i += 20) {
      const auto start = std::chrono::steady_clock::now();
      run("test_delay", {{"name", "n" + std::to_string(i)}});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      slowest_single_ms = std::max(slowest_single_ms, ms);
    }
  }

  nlohmann::json run(const char* command, nlohmann::ordered_json args) {
    auto answer = dispatcher.invoke_and_wait(command, std::move(args));
    if (!answer || !answer->ok) throw std::runtime_error(std::string(command) + " failed");
    return nlohmann::json::parse(answer->text);
  }
};

// One request of the floor client: its connection, what is left to send and what came back.
struct RawExchange {
  int fd = -1;
  std::string request;
  std::size_t sent = 0;
  std::string answer;
  bool done = false;
  bool ok = false;
};

// True when `answer` holds a whole response (its headers and Content-Length bytes of body).
bool whole_response(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string headers = answer.substr(0, end);
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = headers.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;  // read to the end of the connection instead
  const std::size_t length = std::strtoull(headers.c_str() + at + 17, nullptr, 10);
  return answer.size() >= end + 4 + length;
}

// Sends every request of `paths` to 127.0.0.1:`port` at once and waits for all the answers.
// Returns the milliseconds that took and how many were answered with 200.
std::pair<double, int> raw_group_ms(int port, const std::vector<std::string>& paths) {
  const auto start = std::chrono::steady_clock::now();
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<RawExchange> exchanges(paths.size());
  std::size_t open = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    RawExchange& x = exchanges[i];
    x.request = "GET " + paths[i] + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: */*\r\n\r\n";
    x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (x.fd < 0 || (::connect(x.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
      x.done = true;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, x.fd, &event);
    ++open;
  }
  const auto finish = [&](RawExchange& x) {
    x.done = true;
    x.ok = x.answer.starts_with("HTTP/1.1 200");
    ::close(x.fd);
    --open;
  };
  std::vector<epoll_event> events(256);
  const auto deadline = start + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < ready; ++e) {
      RawExchange& x = exchanges[events[e].data.u64];
      if (x.done) continue;
      if ((events[e].events & EPOLLOUT) && x.sent < x.request.size()) {
        const auto n = ::send(x.fd, x.request.data() + x.sent, x.request.size() - x.sent, MSG_NOSIGNAL);
        if (n > 0) x.sent += static_cast<std::size_t>(n);
        if (x.sent == x.request.size()) {
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.u64 = events[e].data.u64;
          ::epoll_ctl(poller, EPOLL_CTL_MOD, x.fd, &event);
        }
      }
      if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char buffer[4096];
        for (;;) {
          const auto n = ::recv(x.fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            x.answer.append(buffer, static_cast<std::size_t>(n));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) finish(x);
          break;
        }
        if (!x.done && whole_response(x.answer)) finish(x);
      }
    }
  }
  for (auto& x : exchanges) {
    if (!x.done) ::close(x.fd);
  }
  ::close(poller);
  int answered = 0;
  for (const auto& x : exchanges) answered += x.ok ? 1 : 0;
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), answered};
}

World& world() {
  static World* instance = new World();  // the stand-in lives until the process ends
  static const int cleanup = std::atexit([] { delete instance; });
  (void)cleanup;
  return *instance;
}

void BM_SingleNodeDelay(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.run("test_delay", {{"name", "n500"}}));
  state.counters["slowest_single_ms"] = w.slowest_single_ms;
}
BENCHMARK(BM_SingleNodeDelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeGroupDelay(benchmark::State& state) {
  World& w = world();
  // The floor's requests, as the command words them.
  std::vector<std::string> paths;
  const std::string query = "/delay?url=" + pelio::percent_encode(pelio::default_delay_test_url()) + "&timeout=5000";
  for (int i = 0; i < node_count; ++i) paths.push_back("/proxies/" + pelio::percent_encode("n" + std::to_string(i)) + query);
  double total_ms = 0;
  double floor_total_ms = 0;
  double list_total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto summary = w.run("test_all_delay", {{"group", "All"}});
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (summary.at("successCount") != node_count) {
      std::fprintf(stderr, "%d of %d nodes answered\n", summary.at("successCount").get<int>(), node_count);
      state.SkipWithError("not every node answered");
    }
    state.PauseTiming();
    w.core.wait_until_settled();
    // The member list alone, as the command fetches and reads it before its first delay request.
    const auto list_start = std::chrono::steady_clock::now();
    if (!pelio::core_manager().get_api().fetch_proxies()) state.SkipWithError("the member list could not be read");
    list_total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - list_start).count();
    const auto [floor_ms, answered] = raw_group_ms(w.core.port(), paths);
    floor_total_ms += floor_ms;
    if (answered != node_count) {
      std::fprintf(stderr, "the floor client got %d of %d answers\n", answered, node_count);
      state.SkipWithError("the floor client did not get every answer");
    }
    w.core.wait_until_settled();
    state.ResumeTiming();
  }
  const double mean_ms = total_ms / static_cast<double>(state.iterations());
  const double floor_mean_ms = floor_total_ms / static_cast<double>(state.iterations());
  state.counters["slowest_single_ms"] = w.slowest_single_ms;
  state.counters["ratio"] = mean_ms / w.slowest_single_ms;
  state.counters["floor_ms"] = floor_mean_ms;
  state.counters["floor_ratio"] = floor_mean_ms / w.slowest_single_ms;
  state.counters["vs_floor"] = mean_ms / floor_mean_ms;
  const double list_mean_ms = list_total_ms / static_cast<double>(state.iterations());
  state.counters["list_ms"] = list_mean_ms;
  state.counters["vs_floor_after_list"] = (mean_ms - list_mean_ms) / floor_mean_ms;
}
BENCHMARK(BM_WholeGroupDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
