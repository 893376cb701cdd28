#pragma once
// The running core's state: settings, proxies and groups with their selections and delay
// histories, and rules. One lock guards it; the controller and the mixed port both read it.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_config.h"

namespace pelio::core_double {

enum class SelectOutcome { Selected, NotFound, NotSelector, NotMember };

// What a delay test of a name comes down to, after following groups to their choice.
struct DelayPlan {
  enum class Kind { Unknown, Node, Direct, Reject } kind = Kind::Unknown;
  std::string server;  // for Node
  std::uint16_t port = 0;
  std::vector<std::string> tested;  // the name asked for and every name on the way
};

struct Route {
  std::vector<std::string> chains;  // last hop first, as the core lists them
  std::string rule;
  std::string rule_payload;
};

struct ListenPorts {
  std::uint16_t mixed = 0;
  std::uint16_t http = 0;  // `port`
};

class CoreState {
 public:
  explicit CoreState(CoreConfig config);

  // Takes a new configuration (a reload); selections and histories of names that are still
  // there are kept. The controller address and secret stay as they were; without `force` so do
  // the listening ports, allow-lan and bind-address, as the real core keeps its old listeners.
  void reload(CoreConfig config, bool force);

  std::string secret() const;
  ListenPorts listen_ports() const;

  nlohmann::ordered_json configs_json() const;
  // Applies a PATCH /configs body; the error is the reason it was refused.
  std::expected<void, std::string> patch(const nlohmann::json& body);

  nlohmann::json proxies_json() const;
  std::optional<nlohmann::json> proxy_json(const std::string& name) const;
  SelectOutcome select(const std::string& group, const std::string& member);

  DelayPlan delay_plan(const std::string& name) const;
  // Adds a sample (0: failed) to each name's history.
  void record_delay(const std::vector<std::string>& names, std::uint32_t delay);

  nlohmann::ordered_json rules_json() const;
  Route route(const std::string& host, const std::string& destination_ip) const;

 private:
  struct Group {
    GroupConfig config;
    std::string now;
  };
  void apply(CoreConfig config);
  std::optional<nlohmann::json> proxy_json_locked(const std::string& name) const;
  bool knows_locked(const std::string& name) const;
  const NodeConfig* find_node(const std::string& name) const;
  std::vector<std::string> global_order() const;
  // The chain through groups from `name` to a node or built-in, last hop first.
  std::vector<std::string> resolve_chain(const std::string& name) const;
  const Group* find_group(const std::string& name) const;

  mutable std::mutex mutex_;
  CoreConfig config_;
  std::vector<Group> groups_;
  // Where each name stands (the configuration refuses a repeated name). Looking a name up by
  // walking the lists made the map of proxies cost the square of the node count, and every
  // delay request of a large group walk all nodes under the lock.
  std::unordered_map<std::string, std::size_t> node_at_;
  std::unordered_map<std::string, std::size_t> group_at_;
  std::string global_now_;
  std::map<std::string, nlohmann::json> history_;  // arrays of the last samples, oldest first
};

}  // namespace pelio::core_double
