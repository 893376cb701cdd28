// runtime.yaml from a large subscription (1,000, 10,000 and 100,000 proxies, 50 groups) against a
// plain parse and emit of the same document with the same YAML library. Target: the generation
// costs at most 1.1 times the plain round trip ("vs_plain", from the mean wall-clock times of the
// two; "vs_plain_cpu" from their CPU times, which other work on a loaded machine disturbs less). The
// generation also reads sub.yaml and the previous runtime.yaml and writes the new file durably
// (flushed to the disk), which the plain round trip does not.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for the medians.
//
// The start of the core readies the file it runs with (core/controller_endpoint.h: a fresh
// secret, free ports): BM_ReadyForStart times that on the runtime.yaml the generation wrote, as
// every start after the first one in a run of the client meets it; BM_ReadyForStartOfAnUnknownFile
// on a file this process did not write (one more comment line at its end before each start), as
// the first start after the client itself started again, or one from the subscription file, meets it.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/mihomo/runtime_config.h"
#include "core/controller_endpoint.h"
#include "utils/app_handle.h"
#include "utils/yaml.h"

namespace {

namespace fs = std::filesystem;

constexpr int group_count = 50;

std::string node_name(int i) { return "节点-" + std::to_string(100000 + i).substr(1); }

std::string synthetic_subscription(int proxy_count) {
  std::string text =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:9090\n"
      "dns:\n  enable: true\n  nameserver: [tls://127.0.0.1]\nproxies:\n";
  for (int i = 0; i < proxy_count; ++i) {
    text += "- name: \"" + node_name(i) + "\"\n  type: ss\n  server: 127.0.0.1\n  port: " + std::to_string(10000 + i) +
            "\n  cipher: aes-256-gcm\n  password: '" + std::to_string(100000 + i) + "'\n  udp: true\n"
            "  plugin-opts: {mode: websocket, host: node.test, path: /ws}\n";
  }
  text += "proxy-groups:\n";
  const int per_group = proxy_count / group_count;
  for (int g = 0; g < group_count; ++g) {
    text += "- name: group-" + std::to_string(g) + "\n  type: url-test\n  url: http://127.0.0.1/generate_204\n"
            "  interval: 300\n  proxies:\n";
    for (int i = g * per_group; i < (g + 1) * per_group; ++i) text += "  - \"" + node_name(i) + "\"\n";
  }
  text += "rules:\n";
  for (int i = 0; i < 1000; ++i) text += "- DOMAIN-SUFFIX,site" + std::to_string(i) + ".test,group-" + std::to_string(i % group_count) + "\n";
  text += "- MATCH,group-0\n";
  return text;
}

// A data folder of its own under the system's temporary folder, with sub.yaml in it.
class World {
 public:
  World() : root_(fs::temp_directory_path() / ("pelio-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    pelio::set_global_app_handle(std::make_shared<pelio::AppHandle>());
    data_ = pelio::runtime_config_path().value().parent_path();
    fs::create_directories(data_);
  }
  ~World() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  // The subscription of `proxy_count` proxies, saved as sub.yaml.
  const std::string& use(int proxy_count) {
    if (proxy_count != size_) {
      text_ = synthetic_subscription(proxy_count);
      std::ofstream(data_ / "sub.yaml", std::ios::binary | std::ios::trunc) << text_;
      size_ = proxy_count;
    }
    return text_;
  }

 private:
  fs::path root_;
  fs::path data_;
  std::string text_;
  int size_ = 0;
};

World& world() {
  static World instance;
  return instance;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct LoopTimes {
  double wall = 0;  // seconds per iteration
  double cpu = 0;
};

// Mean times per iteration of the plain round trip at each size.
std::map<std::int64_t, LoopTimes> plain_times;

template <typename Body>
LoopTimes timed_loop(benchmark::State& state, Body body) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) body();
  const auto iterations = static_cast<double>(state.iterations());
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations,
          (process_cpu_seconds() - cpu_start) / iterations};
}

void BM_PlainParseAndEmit(benchmark::State& state) {
  const std::string& text = world().use(static_cast<int>(state.range(0)));
  bool failed = false;
  plain_times[state.range(0)] = timed_loop(state, [&] {
    auto parsed = pelio::yaml::parse(text);
    if (!parsed || !*parsed) {
      failed = true;
      return;
    }
    auto out = pelio::yaml::emit(**parsed);
    benchmark::DoNotOptimize(out);
  });
  if (failed) state.SkipWithError("the subscription does not parse");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_GenerateRuntimeConfig(benchmark::State& state) {
  const std::string& text = world().use(static_cast<int>(state.range(0)));
  std::string error;
  const LoopTimes times = timed_loop(state, [&] {
    auto generated = pelio::generate_runtime_config();
    if (!generated) error = generated.error().message_text();
  });
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  if (auto it = plain_times.find(state.range(0)); it != plain_times.end() && it->second.wall > 0 && it->second.cpu > 0) {
    state.counters["vs_plain"] = times.wall / it->second.wall;
    state.counters["vs_plain_cpu"] = times.cpu / it->second.cpu;
  }
}

// runtime.yaml written by the generation from the subscription of `proxy_count` proxies.
std::string written_runtime_config(benchmark::State& state) {
  world().use(static_cast<int>(state.range(0)));
  if (auto generated = pelio::generate_runtime_config(); !generated) {
    state.SkipWithError(generated.error().message_text().c_str());
    return {};
  }
  return pelio::runtime_config_path().value().string();
}

// One start's readying of `path`: empty, or what went wrong.
std::string ready_once(const std::string& path) {
  auto readied = pelio::prepare_config_for_start(path);
  if (!readied) return readied.error().message_text();
  if (!readied->secret) return "no secret was written";
  return {};
}

void BM_ReadyForStart(benchmark::State& state) {
  const std::string path = written_runtime_config(state);
  if (path.empty()) return;
  std::string error;
  for (auto _ : state) {
    if (auto failed = ready_once(path); !failed.empty()) error = std::move(failed);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}

void BM_ReadyForStartOfAnUnknownFile(benchmark::State& state) {
  const std::string path = written_runtime_config(state);
  if (path.empty()) return;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::app) << "# edited\n";
    state.ResumeTiming();
    if (auto failed = ready_once(path); !failed.empty()) error = std::move(failed);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}

// Other work on the machine only ever adds time: with repetitions, the fastest run of each is the
// fairest pair to compare (besides the median).
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// Each size runs the plain round trip and then the generation, so the ratio compares neighbours.
void register_pairs() {
  for (const int size : {1'000, 10'000, 100'000}) {
    benchmark::RegisterBenchmark("BM_PlainParseAndEmit", BM_PlainParseAndEmit)
        ->Arg(size)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark("BM_GenerateRuntimeConfig", BM_GenerateRuntimeConfig)
        ->Arg(size)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
  }
  for (const int size : {1'000, 10'000, 100'000}) {
    benchmark::RegisterBenchmark("BM_ReadyForStart", BM_ReadyForStart)
        ->Arg(size)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark("BM_ReadyForStartOfAnUnknownFile", BM_ReadyForStartOfAnUnknownFile)
        ->Arg(size)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
  }
}
[[maybe_unused]] const bool registered = (register_pairs(), true);

}  // namespace

BENCHMARK_MAIN();
