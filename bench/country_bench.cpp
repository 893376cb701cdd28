// Grouping a subscription of 10,000 nodes by country. Names are what subscriptions carry: flags,
// Chinese and English country and city names, codes, line types, and the panel's notice "nodes"
// that match no country. Reported per node.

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

constexpr int kNodes = 10000;

std::vector<std::string> node_names() {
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
  for (int i = 0; i < kNodes; ++i) {
    std::string name = patterns[pick(random)];
    if (const auto at = name.find("{n}"); at != std::string::npos) name.replace(at, 3, std::to_string(i % 100 + 1));
    names.push_back(std::move(name));
  }
  return names;
}

const std::string& subscription_text() {
  static const std::string text = [] {
    const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2"};
    std::string out = "port: 7890\nmode: rule\nproxies:\n";
    int i = 0;
    for (const auto& name : node_names()) {
      out += "  - {name: \"" + name + "\", server: node" + std::to_string(i) + ".example.com, port: " +
             std::to_string(10000 + i % 50000) + ", type: " + types[i % 5] +
             ", cipher: aes-256-gcm, password: \"5f1c8d7e-0b4a-4e3b-9c2d\", udp: true}\n";
      ++i;
    }
    out += "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,PROXY\n";
    return out;
  }();
  return text;
}

void per_node(benchmark::State& state) {
  state.counters["per_node"] =
      benchmark::Counter(kNodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The grouping itself: read the fields of every node of a parsed subscription, match its name,
// group and count.
void BM_GroupParsedSubscription(benchmark::State& state) {
  const auto parsed = yaml::parse(subscription_text());
  if (!parsed) {
    state.SkipWithError("synthetic subscription does not parse");
    return;
  }
  for (auto _ : state) {
    auto result = group_nodes_by_country(*parsed);
    benchmark::DoNotOptimize(result);
  }
  per_node(state);
}
BENCHMARK(BM_GroupParsedSubscription)->Unit(benchmark::kMillisecond);

// From the subscription's text: the YAML parse and the grouping.
void BM_GroupSubscriptionText(benchmark::State& state) {
  const std::string& text = subscription_text();
  for (auto _ : state) {
    auto result = group_nodes_by_country(text);
    benchmark::DoNotOptimize(result);
  }
  per_node(state);
}
BENCHMARK(BM_GroupSubscriptionText)->Unit(benchmark::kMillisecond);

// The whole command through the dispatcher, JSON answer included (it runs on a runtime worker,
// so the time is wall-clock time).
void BM_CommandGetNodesGroupedByCountry(benchmark::State& state) {
  set_subscription_source([]() -> SubscriptionText { return std::optional<std::string>(subscription_text()); });
  Dispatcher dispatcher(std::make_shared<AppState>());
  for (auto _ : state) {
    auto answer = dispatcher.invoke_and_wait("get_nodes_grouped_by_country", Json::object());
    benchmark::DoNotOptimize(answer);
  }
  set_subscription_source(nullptr);
  per_node(state);
}
BENCHMARK(BM_CommandGetNodesGroupedByCountry)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts: the YAML parse alone, and matching the names alone.
void BM_YamlParseOnly(benchmark::State& state) {
  const std::string& text = subscription_text();
  for (auto _ : state) {
    auto tree = yaml::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  per_node(state);
}
BENCHMARK(BM_YamlParseOnly)->Unit(benchmark::kMillisecond);

void BM_MatchNodeCountryOnly(benchmark::State& state) {
  const auto names = node_names();
  CountryIndex::instance();
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(match_node_country(name).code.data());
  }
  per_node(state);
}
BENCHMARK(BM_MatchNodeCountryOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelio
