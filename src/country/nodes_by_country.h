#pragma once
// The subscription's proxy nodes grouped by country, as the node list of the web UI shows them:
// one group per country (flag and Chinese name), its nodes in subscription order, and a count of
// nodes per protocol.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/app_error.h"
#include "utils/yaml.h"

namespace pelio {

// The texts of a node live in its result's text store.
struct CountryNode {
  std::string_view name;
  std::string_view protocol;
  std::string_view server;
  std::uint16_t port = 0;
  std::string_view country_code;  // a code of the constant country table, or "OTHER"
};

struct CountryItem {
  std::string_view code;
  std::string_view name;
  std::string_view flag;
};

struct ProtocolStat {
  std::string_view protocol;
  std::size_t count = 0;
};

struct NodesByCountryResult {
  std::vector<CountryItem> countries;  // most nodes first
  // Country code -> its nodes, in the order of `countries`.
  std::vector<std::pair<std::string_view, std::deque<CountryNode>>> nodes_by_country;
  std::size_t total_count = 0;
  std::vector<ProtocolStat> protocol_stats;  // most nodes first
  // Holds the node texts, copied in one after the other: a hundred thousand nodes take a few
  // blocks of memory rather than two allocations each.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> texts;
};

// Groups the nodes of a subscription's YAML text. Fails with E3003 ("解析订阅失败: ..." when the
// text is no YAML, "订阅中没有节点" when it holds no list of proxies).
Result<NodesByCountryResult> group_nodes_by_country(std::string_view subscription_yaml);

// The same for a parsed subscription (nullopt: a text with no document).
Result<NodesByCountryResult> group_nodes_by_country(const std::optional<yaml::Node>& subscription);

}  // namespace pelio
