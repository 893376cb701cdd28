// runtime.yaml from a large subscription (10,000 proxies, 50 groups) against a plain parse and
// emit of the same document with the same YAML library. Target: the generation costs at most
// 1.5 times the plain round trip. The generation also reads sub.yaml and the previous
// runtime.yaml and writes the new file durably (flushed to the disk), which the plain round trip
// does not. Run with --benchmark_repetitions=9 --benchmark_report_aggregates_only=true.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/mihomo/runtime_config.h"
#include "utils/app_handle.h"
#include "utils/yaml.h"

namespace {

namespace fs = std::filesystem;

constexpr int proxy_count = 10'000;
constexpr int group_count = 50;

std::string node_name(int i) { return "节点-" + std::to_string(100000 + i).substr(1); }

std::string synthetic_subscription() {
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
    text_ = synthetic_subscription();
    std::ofstream(data_ / "sub.yaml", std::ios::binary) << text_;
  }
  ~World() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  const std::string& text() const { return text_; }

 private:
  fs::path root_;
  fs::path data_;
  std::string text_;
};

World& world() {
  static World instance;
  return instance;
}

void BM_PlainParseAndEmit(benchmark::State& state) {
  const std::string& text = world().text();
  for (auto _ : state) {
    auto parsed = pelio::yaml::parse(text);
    auto out = pelio::yaml::emit(**parsed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_GenerateRuntimeConfig(benchmark::State& state) {
  world();
  for (auto _ : state) {
    auto generated = pelio::generate_runtime_config();
    if (!generated) state.SkipWithError(generated.error().message_text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(world().text().size()));
}

// Other work on the machine only ever adds time: with repetitions, the fastest run of each is the
// fairest pair to compare (besides the median).
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

BENCHMARK(BM_PlainParseAndEmit)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_GenerateRuntimeConfig)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
