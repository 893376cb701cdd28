// Grouping a subscription by country, at 1,000, 10,000 and 100,000 nodes. Names are what
// subscriptions carry: flags, Chinese and English country and city names, codes, line types, and
// the panel's notice "nodes" that match no country. Reported per node ("per_node", in seconds).
// Targets: the command through the dispatcher under 3 us per node at 10,000 nodes, and growing
// linearly to 100,000 ("vs_1k": per-node cost over that at 1,000 nodes). Both are CPU time, the
// process's for the command (it runs on a runtime worker). "peak_rss_mib" is the
// most memory the process held while the benchmark ran, "rss_before_mib" what it held before.
// BM_LibyamlEventsOnly is the floor under every parse: the YAML library's events alone.

#include <sys/resource.h>
#include <time.h>
#include <yaml.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "country/country_index.h"
#include "country/nodes_by_country.h"
#include "country/subscription_source.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "utils/yaml.h"

namespace pelio {
namespace {

std::vector<std::string> node_names(int count) {
  const char* patterns[] = {
      "🇭🇰 香港 {n} | IPLC", "香港{n} 专线", "Hong Kong {n}", "HK-{n} Premium", "🇯🇵 日本 东京 {n}", "Japan Tokyo {n}",
      "JP {n} NTT", "🇺🇸 美国 洛杉矶 {n}", "US Los Angeles {n}", "United States {n} 原生", "🇸🇬 新加坡 {n}",
      "Singapore {n}", "🇹🇼 台湾 {n} 家宽", "Taiwan {n}", "🇰🇷 韩国 首尔 {n}", "Korea Seoul {n}", "🇩🇪 Germany Frankfurt {n}",
      "德国 {n}", "🇬🇧 英国 伦敦 {n}", "UK London {n}", "🇫🇷 France Paris {n}", "🇳🇱 荷兰 {n}", "🇨🇦 加拿大 {n}",
      "🇦🇺 Australia Sydney {n}", "🇮🇳 India Mumbai {n}", "🇹🇷 土耳其 {n}", "阿根廷 {n}", "Brazil Sao Paulo {n}",
      "🇦🇪 迪拜 {n}", "Russia Moscow {n}", "剩余流量：{n}GB", "套餐到期：2025-12-{n}", "官网 example.com", "Relay {n}",
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(patterns) - 1);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = patterns[pick(random)];
    if (const auto at = name.find("{n}"); at != std::string::npos) name.replace(at, 3, std::to_string(i % 100 + 1));
    names.push_back(std::move(name));
  }
  return names;
}

const std::string& subscription_text(int count) {
  static std::map<int, std::string> texts;
  auto& text = texts[count];
  if (!text.empty()) return text;
  const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2"};
  text = "port: 7890\nmode: rule\nproxies:\n";
  int i = 0;
  for (const auto& name : node_names(count)) {
    text += "  - {name: \"" + name + "\", server: node" + std::to_string(i) + ".example.com, port: " +
            std::to_string(10000 + i % 50000) + ", type: " + types[i % 5] +
            ", cipher: aes-256-gcm, password: \"5f1c8d7e-0b4a-4e3b-9c2d\", udp: true}\n";
    ++i;
  }
  text += "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,PROXY\n";
  return text;
}

std::size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoul(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// Peak memory while a benchmark runs: the kernel's high-water mark is reset before it.
struct PeakRss {
  std::size_t before_kib = status_kib("VmRSS:");
  PeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
  void report(benchmark::State& state) const {
    state.counters["rss_before_mib"] = static_cast<double>(before_kib) / 1024;
    state.counters["peak_rss_mib"] = static_cast<double>(status_kib("VmHWM:")) / 1024;
  }
};

// Per-node cost at 1,000 nodes of each benchmark, for the growth to the larger sizes.
std::map<std::string, double> per_node_at_1k;

void per_node(benchmark::State& state) {
  const auto nodes = static_cast<double>(state.range(0));
  state.counters["per_node"] =
      benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Growth from 1,000 nodes, by the process's CPU time per node: the command runs on a runtime
// worker, and other work on a loaded machine stretches wall-clock time far more than CPU time.
void growth(benchmark::State& state, const std::string& name, double seconds) {
  const double per = seconds / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
  if (state.range(0) == 1000) per_node_at_1k[name] = per;
  if (auto it = per_node_at_1k.find(name); it != per_node_at_1k.end() && it->second > 0) {
    state.counters["vs_1k"] = per / it->second;
  }
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The sizes every benchmark runs at, smallest first (the growth counters compare with 1,000).
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond); }

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs `body` as the benchmark's loop and reports per node, growth and memory. "faults_per_node"
// counts the pages touched for the first time (minor page faults) per node: on a virtual machine
// each costs microseconds, and the largest size, run only once or twice, pays them for all of
// its memory while the smaller ones mostly reuse what their earlier rounds left.
template <typename Body>
void measure(benchmark::State& state, const std::string& name, Body body) {
  PeakRss peak;
  const long faults_before = minor_faults();
  const double start = process_cpu_seconds();
  for (auto _ : state) body();
  const double seconds = process_cpu_seconds() - start;
  per_node(state);
  growth(state, name, seconds);
  peak.report(state);
  state.counters["faults_per_node"] = static_cast<double>(minor_faults() - faults_before) /
                                      static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
}

// The grouping itself: read the fields of every node of a parsed subscription, match its name,
// group and count.
void BM_GroupParsedSubscription(benchmark::State& state) {
  const auto parsed = yaml::parse(subscription_text(static_cast<int>(state.range(0))));
  if (!parsed) {
    state.SkipWithError(("synthetic subscription does not parse: " + parsed.error().text()).c_str());
    return;
  }
  measure(state, "group", [&] {
    auto result = group_nodes_by_country(*parsed);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_GroupParsedSubscription)->Apply(sizes);

// From the subscription's text: the YAML parse and the grouping.
void BM_GroupSubscriptionText(benchmark::State& state) {
  const std::string& text = subscription_text(static_cast<int>(state.range(0)));
  bool failed = false;
  measure(state, "text", [&] {
    auto result = group_nodes_by_country(text);
    failed = failed || !result;
    benchmark::DoNotOptimize(result);
  });
  if (failed) state.SkipWithError("the grouping refused the subscription");
}
BENCHMARK(BM_GroupSubscriptionText)->Apply(sizes);

int command_size = 0;

// The whole command through the dispatcher, JSON answer included. It runs on a runtime worker, so
// the CPU time (and "per_node") is the whole process's.
void BM_CommandGetNodesGroupedByCountry(benchmark::State& state) {
  command_size = static_cast<int>(state.range(0));
  subscription_text(command_size);
  set_subscription_source([]() -> SubscriptionText { return std::optional<std::string>(subscription_text(command_size)); });
  Dispatcher dispatcher(std::make_shared<AppState>());
  bool failed = false;
  std::size_t answer_bytes = 0;
  measure(state, "command", [&] {
    auto answer = dispatcher.invoke_and_wait("get_nodes_grouped_by_country", Json::object());
    failed = failed || !answer || !answer->ok;
    if (answer) answer_bytes = answer->text.size();
    benchmark::DoNotOptimize(answer);
  });
  set_subscription_source(nullptr);
  if (failed) state.SkipWithError("the command failed");
  state.counters["answer_mib"] = static_cast<double>(answer_bytes) / (1 << 20);
}
BENCHMARK(BM_CommandGetNodesGroupedByCountry)->Apply(sizes)->MeasureProcessCPUTime();

// The parts: the YAML parse alone, and matching the names alone.
void BM_YamlParseOnly(benchmark::State& state) {
  const std::string& text = subscription_text(static_cast<int>(state.range(0)));
  measure(state, "parse", [&] {
    auto tree = yaml::parse(text);
    benchmark::DoNotOptimize(tree);
  });
}
BENCHMARK(BM_YamlParseOnly)->Apply(sizes);

// The floor of any parse of the text: the YAML library's events, each freed at once.
void BM_LibyamlEventsOnly(benchmark::State& state) {
  const std::string& text = subscription_text(static_cast<int>(state.range(0)));
  measure(state, "events", [&] {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (bool more = true; more;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      more = event.type != YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  });
}
BENCHMARK(BM_LibyamlEventsOnly)->Apply(sizes);

void BM_MatchNodeCountryOnly(benchmark::State& state) {
  const auto names = node_names(static_cast<int>(state.range(0)));
  CountryIndex::instance();
  measure(state, "match", [&] {
    for (const auto& name : names) benchmark::DoNotOptimize(match_node_country(name).code.data());
  });
}
BENCHMARK(BM_MatchNodeCountryOnly)->Apply(sizes);

}  // namespace
}  // namespace pelio
