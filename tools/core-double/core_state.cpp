/*
 * Holds the running configuration together with what changes while it runs: the member each group
 * has selected, the choice of GLOBAL and the delay history. Loading and reloading go through
 * apply, which rebuilds the groups and the two name indexes as one step; patch changes only
 * settings that these do not depend on. Selections feed resolve_chain, and from there both routing
 * and delay tests. The calls that serve requests lock mutex_ and return copies, while apply, the
 * lookups, global_order, resolve_chain and the *_locked helpers take no lock and rely on their
 * caller to hold it.
 */
#include "core_state.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <set>

#include "output.h"

namespace pelio::core_double {
namespace {

// Samples kept for each name; record_delay drops the oldest beyond this.
constexpr std::size_t history_limit = 10;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether `ip` lies in `cidr` ("10.0.0.0/8", "::1/128"); a malformed rule matches nothing.
bool in_cidr(const std::string& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  // Without a slash, find gives npos and the whole text is the address; the prefix then stays at
  // full length, so only that exact address matches.
  const std::string network = cidr.substr(0, slash);
  unsigned char want[16] = {};
  unsigned char have[16] = {};
  int bits = 0;
  // The rule's own address decides the family, and an IP of the other family does not match. An
  // empty or unparsable `ip` fails here too, so a connection without a known IP matches no address
  // rule.
  if (inet_pton(AF_INET, network.c_str(), want) == 1) {
    if (inet_pton(AF_INET, ip.c_str(), have) != 1) return false;
    bits = 32;
  } else if (inet_pton(AF_INET6, network.c_str(), want) == 1) {
    if (inet_pton(AF_INET6, ip.c_str(), have) != 1) return false;
    bits = 128;
  } else {
    return false;
  }
  int prefix = bits;
  if (slash != std::string::npos) {
    // std::stoi throws when no digits follow the slash or the number is too large; both count as
    // no match.
    try {
      prefix = std::stoi(cidr.substr(slash + 1));
    } catch (...) {
      return false;
    }
  }
  // This bound keeps the loop below inside the 16-byte arrays. A prefix of 0 is allowed, skips the
  // loop and matches every address of that family.
  if (prefix < 0 || prefix > bits) return false;
  for (int i = 0; i < prefix; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((want[i / 8] & mask) != (have[i / 8] & mask)) return false;
  }
  return true;
}

// Host and payload are compared without regard to case. An empty host matches no domain rule;
// without the explicit test, an empty payload would match it.
bool rule_matches(const RuleConfig& rule, const std::string& host, const std::string& ip) {
  const std::string name = lower(host);
  const std::string payload = lower(rule.payload);
  if (rule.type == "MATCH" || rule.type == "FINAL") return true;
  if (rule.type == "DOMAIN") return !name.empty() && name == payload;
  if (rule.type == "DOMAIN-SUFFIX") return !name.empty() && (name == payload || name.ends_with("." + payload));
  if (rule.type == "DOMAIN-KEYWORD") return !name.empty() && name.find(payload) != std::string::npos;
  if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") return in_cidr(ip, rule.payload);
  return false;  // kinds the stand-in does not evaluate never match
}

// Expects a built-in name, as checked by the caller; whatever is not named here, which leaves
// COMPATIBLE, falls through to the last line.
std::string builtin_type(const std::string& name) {
  if (name == "DIRECT") return "Direct";
  if (name == "REJECT") return "Reject";
  if (name == "REJECT-DROP") return "RejectDrop";
  if (name == "PASS") return "Pass";
  return "Compatible";
}

// The fields common to all entries. `alive` is always true, and proxy_json_locked replaces the
// empty history when samples exist.
nlohmann::json base_entry(const std::string& name, const std::string& type, bool udp) {
  nlohmann::json entry;
  entry["name"] = name;
  entry["type"] = type;
  entry["udp"] = udp;
  entry["xudp"] = false;
  entry["tfo"] = false;
  entry["alive"] = true;
  entry["history"] = nlohmann::json::array();
  return entry;
}

// Only these types report a current member. apply gives the other types one as well, and
// resolve_chain follows it, but it does not appear in their JSON.
bool has_now(const std::string& type) { return type == "Selector" || type == "URLTest" || type == "Fallback"; }

}  // namespace

// Calls apply without the lock, which is fine as no other thread can have the object yet.
CoreState::CoreState(CoreConfig config) { apply(std::move(config)); }

// Replaces the configuration but keeps the controller address and secret now in use, whatever the
// new file says. Without `force` the ports, allow-lan and bind-address stay as well, including
// values set by patch. Mode, log level, ipv6 and tun come from the new configuration either way.
void CoreState::reload(CoreConfig config, bool force) {
  std::lock_guard lock(mutex_);
  config.controller = config_.controller;
  config.secret = config_.secret;
  if (!force) {
    config.port = config_.port;
    config.socks_port = config_.socks_port;
    config.redir_port = config_.redir_port;
    config.tproxy_port = config_.tproxy_port;
    config.mixed_port = config_.mixed_port;
    config.allow_lan = config_.allow_lan;
    config.bind_address = config_.bind_address;
  }
  apply(std::move(config));
}

// Installs a configuration and rebuilds everything derived from it. The caller must hold mutex_,
// except in the constructor. history_ is left alone, so the samples of a name survive a reload.
void CoreState::apply(CoreConfig config) {
  std::map<std::string, std::string> previous;
  // The selections must be saved before groups_ is cleared, or each reload would reset them.
  for (const auto& group : groups_) previous[group.config.name] = group.now;
  config_ = std::move(config);
  groups_.clear();
  for (const auto& group_config : config_.groups) {
    // A group starts on its first member, or on an empty string when it has none. The old choice
    // replaces this only if it is still a member: with B selected, new members [A, B] keep B,
    // while [A, C] go to A.
    Group group{group_config, group_config.members.empty() ? std::string{} : group_config.members.front()};
    auto kept = previous.find(group_config.name);
    if (kept != previous.end() && std::find(group_config.members.begin(), group_config.members.end(), kept->second) !=
                                      group_config.members.end()) {
      group.now = kept->second;
    }
    groups_.push_back(std::move(group));
  }
  // Both indexes hold positions in config_.proxies and groups_, so they must be rebuilt whenever
  // those vectors change; an old index could point to another entry or past the end.
  node_at_.clear();
  group_at_.clear();
  for (std::size_t i = 0; i < config_.proxies.size(); ++i) node_at_.emplace(config_.proxies[i].name, i);
  for (std::size_t i = 0; i < groups_.size(); ++i) group_at_.emplace(groups_[i].config.name, i);
  const auto order = global_order();
  // The choice of GLOBAL survives if the name still exists, otherwise it becomes DIRECT. front()
  // is valid because global_order begins with two fixed names.
  if (std::find(order.begin(), order.end(), global_now_) == order.end()) global_now_ = order.front();
}

// What GLOBAL may select, in display order: two of the built-ins, then nodes, then groups, each in
// file order. The other built-ins cannot be chosen there.
std::vector<std::string> CoreState::global_order() const {
  std::vector<std::string> order{"DIRECT", "REJECT"};
  for (const auto& node : config_.proxies) order.push_back(node.name);
  for (const auto& group : config_.groups) order.push_back(group.name);
  return order;
}

// Returns null for an unknown name. The pointer refers into groups_ and is valid only until the
// next apply, so it must not be kept after the lock is released.
const CoreState::Group* CoreState::find_group(const std::string& name) const {
  const auto found = group_at_.find(name);
  return found == group_at_.end() ? nullptr : &groups_[found->second];
}

const NodeConfig* CoreState::find_node(const std::string& name) const {
  const auto found = node_at_.find(name);
  return found == node_at_.end() ? nullptr : &config_.proxies[found->second];
}

bool CoreState::knows_locked(const std::string& name) const {
  return is_builtin_proxy(name) || name == "GLOBAL" || find_group(name) != nullptr || find_node(name) != nullptr;
}

// Follows the current selections from `name` to the outbound that carries the traffic, and returns
// the path with the last hop first. If Proxy has Auto selected and Auto has HK, "Proxy" gives HK,
// Auto, Proxy. The result is never empty, since `name` itself is in it, even when nothing is known
// by that name.
std::vector<std::string> CoreState::resolve_chain(const std::string& name) const {
  std::vector<std::string> path{name};
  std::set<std::string> seen{name};
  std::string current = name;
  while (true) {
    std::string next;
    if (current == "GLOBAL") {
      next = global_now_;
    } else if (const Group* group = find_group(current)) {
      next = !group->now.empty() ? group->now : (group->config.members.empty() ? "" : group->config.members.front());
    }
    // The walk ends at a node or built-in, at a group without members, or when a name comes up a
    // second time, so it terminates even if the selections form a ring.
    if (next.empty() || !seen.insert(next).second) break;
    path.push_back(next);
    current = next;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::string CoreState::secret() const {
  std::lock_guard lock(mutex_);
  return config_.secret;
}

// Both ports are read under one lock, so the pair belongs to a single configuration even during a
// reload.
ListenPorts CoreState::listen_ports() const {
  std::lock_guard lock(mutex_);
  return ListenPorts{config_.mixed_port, config_.port};
}

nlohmann::ordered_json CoreState::configs_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out;
  out["port"] = config_.port;
  out["socks-port"] = config_.socks_port;
  out["redir-port"] = config_.redir_port;
  out["tproxy-port"] = config_.tproxy_port;
  out["mixed-port"] = config_.mixed_port;
  nlohmann::ordered_json tun = config_.tun;
  // The `enable` key is filled in on the copy only, so readers find it even when the file says
  // nothing about tun.
  if (!tun.contains("enable")) tun["enable"] = false;
  out["tun"] = std::move(tun);
  out["allow-lan"] = config_.allow_lan;
  out["bind-address"] = config_.bind_address;
  out["mode"] = config_.mode;
  out["log-level"] = config_.log_level;
  out["ipv6"] = config_.ipv6;
  return out;
}

// All or nothing: changes go into a copy that replaces config_ only if every key was valid, so a
// bad value leaves the state untouched. Keys not handled here are ignored. Groups and nodes do not
// change, which is why apply is not needed.
std::expected<void, std::string> CoreState::patch(const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected("Body invalid");
  std::lock_guard lock(mutex_);
  CoreConfig next = config_;
  // Returns false only for a value that is present and bad; an absent key leaves the field and
  // counts as success. Unlike in the file, a port given as a string is refused, and so is null.
  auto port = [&](const char* key, std::uint16_t& field) {
    if (!body.contains(key)) return true;
    const auto& v = body.at(key);
    if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 65535) return false;
    field = static_cast<std::uint16_t>(v.get<long long>());
    return true;
  };
  auto flag = [&](const char* key, bool& field) {
    if (!body.contains(key)) return true;
    if (!body.at(key).is_boolean()) return false;
    field = body.at(key).get<bool>();
    return true;
  };
  bool ok = port("port", next.port) && port("socks-port", next.socks_port) && port("redir-port", next.redir_port) &&
            port("tproxy-port", next.tproxy_port) && port("mixed-port", next.mixed_port) &&
            flag("allow-lan", next.allow_lan) && flag("ipv6", next.ipv6);
  if (ok && body.contains("bind-address")) {
    ok = body.at("bind-address").is_string();
    if (ok) next.bind_address = body.at("bind-address").get<std::string>();
  }
  if (ok && body.contains("mode")) {
    const auto mode = body.at("mode").is_string() ? normalize_mode(body.at("mode").get<std::string>()) : std::nullopt;
    ok = mode.has_value();
    if (ok) next.mode = *mode;
  }
  if (ok && body.contains("log-level")) {
    static const std::set<std::string> levels{"silent", "error", "warning", "info", "debug"};
    ok = body.at("log-level").is_string() && levels.contains(lower(body.at("log-level").get<std::string>()));
    if (ok) next.log_level = lower(body.at("log-level").get<std::string>());
  }
  if (ok && body.contains("tun")) {
    ok = body.at("tun").is_object();
    if (ok) {
      // Merged key by key at the top level, so {"enable": true} changes that one key and keeps the
      // other tun settings. A nested value is replaced whole.
      for (const auto& [key, value] : body.at("tun").items()) next.tun[key] = value;
    }
  }
  if (!ok) return std::unexpected("Body invalid");
  config_ = std::move(next);
  return {};
}

// Gives nullopt for an unknown name. The caller must hold mutex_. Of the built-ins, only DIRECT
// reports udp.
std::optional<nlohmann::json> CoreState::proxy_json_locked(const std::string& name) const {
  std::optional<nlohmann::json> entry;
  if (is_builtin_proxy(name)) {
    entry = base_entry(name, builtin_type(name), name == "DIRECT");
  } else if (name == "GLOBAL") {
    entry = base_entry(name, "Selector", true);
    (*entry)["all"] = global_order();
    (*entry)["now"] = global_now_;
    (*entry)["hidden"] = false;
    (*entry)["icon"] = "";
  } else if (const Group* group = find_group(name)) {
    entry = base_entry(name, group->config.type, true);
    (*entry)["all"] = group->config.members;
    // A group that has only `use` has no selection, so `now` is left out instead of being sent
    // empty.
    if (has_now(group->config.type) && !group->now.empty()) (*entry)["now"] = group->now;
    (*entry)["hidden"] = group->config.hidden;
    (*entry)["icon"] = group->config.icon;
  } else if (const NodeConfig* node = find_node(name)) {
    entry = base_entry(name, node->type, node->udp);
  }
  if (entry) {
    auto it = history_.find(name);
    if (it != history_.end()) (*entry)["history"] = it->second;
  }
  return entry;
}

nlohmann::json CoreState::proxies_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::json map = nlohmann::json::object();
  std::vector<std::string> names = builtin_proxies();
  names.push_back("GLOBAL");
  for (const auto& node : config_.proxies) names.push_back(node.name);
  for (const auto& group : config_.groups) names.push_back(group.name);
  // Each name comes from the same configuration under the same lock, so the optional has a value
  // here. nlohmann::json sorts its keys, so the file order is lost in this map and is found in the
  // `all` list of GLOBAL instead.
  for (const auto& name : names) map[name] = std::move(*proxy_json_locked(name));
  nlohmann::json out;
  out["proxies"] = std::move(map);
  return out;
}

std::optional<nlohmann::json> CoreState::proxy_json(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return proxy_json_locked(name);
}

// Changes the selection of GLOBAL or of a Selector group. The type is checked before the member,
// so a URLTest group gives NotSelector even for a name it does not contain. A node or built-in
// also gives NotSelector; NotFound is left for names that are unknown altogether.
SelectOutcome CoreState::select(const std::string& group_name, const std::string& member) {
  std::lock_guard lock(mutex_);
  if (group_name == "GLOBAL") {
    const auto order = global_order();
    if (std::find(order.begin(), order.end(), member) == order.end()) return SelectOutcome::NotMember;
    global_now_ = member;
    return SelectOutcome::Selected;
  }
  for (auto& group : groups_) {
    if (group.config.name != group_name) continue;
    if (group.config.type != "Selector") return SelectOutcome::NotSelector;
    const auto& members = group.config.members;
    if (std::find(members.begin(), members.end(), member) == members.end()) return SelectOutcome::NotMember;
    group.now = member;
    return SelectOutcome::Selected;
  }
  if (is_builtin_proxy(group_name)) return SelectOutcome::NotSelector;
  for (const auto& node : config_.proxies) {
    if (node.name == group_name) return SelectOutcome::NotSelector;
  }
  return SelectOutcome::NotFound;
}

// Works out what a delay test of `name` has to reach, without doing any network work, so the lock
// is held only briefly. An unknown name gets the plan back with its default values.
DelayPlan CoreState::delay_plan(const std::string& name) const {
  std::lock_guard lock(mutex_);
  DelayPlan plan;
  if (!knows_locked(name)) return plan;
  auto chain = resolve_chain(name);  // last hop first
  // Turned round again so the name asked for comes first and the final hop last: testing Proxy
  // over Auto to HK lists Proxy, Auto, HK.
  plan.tested.assign(chain.rbegin(), chain.rend());
  const std::string& leaf = chain.front();
  if (leaf == "DIRECT") {
    plan.kind = DelayPlan::Kind::Direct;
    return plan;
  }
  if (const NodeConfig* node = find_node(leaf)) {
    if (node->type == "Direct") {
      plan.kind = DelayPlan::Kind::Direct;
    } else if (node->type == "Reject" || node->type == "Dns") {
      plan.kind = DelayPlan::Kind::Reject;
    } else {
      plan.kind = DelayPlan::Kind::Node;
      plan.server = node->server;
      plan.port = node->port;
    }
    return plan;
  }
  plan.kind = DelayPlan::Kind::Reject;  // REJECT and the other built-ins, or an empty group
  return plan;
}

void CoreState::record_delay(const std::vector<std::string>& names, std::uint32_t delay) {
  std::lock_guard lock(mutex_);
  const std::string time = rfc3339_now();
  for (const auto& name : names) {
    // Creates an empty list for a name on its first sample. The name is not checked against the
    // configuration.
    auto& samples = history_.try_emplace(name, nlohmann::json::array()).first->second;
    nlohmann::json sample;
    sample["time"] = time;
    sample["delay"] = delay;
    samples.push_back(std::move(sample));
    // Keeps the newest samples: with the limit of 10, the eleventh push removes the first entry.
    if (samples.size() > history_limit) samples.erase(samples.begin(), samples.end() - history_limit);
  }
}

nlohmann::ordered_json CoreState::rules_json() const {
  std::lock_guard lock(mutex_);
  auto list = nlohmann::ordered_json::array();
  for (const auto& rule : config_.rules) {
    nlohmann::ordered_json item;
    item["type"] = rule_display_type(rule.type);
    item["payload"] = rule.payload;
    item["proxy"] = rule.target;
    item["size"] = -1;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["rules"] = std::move(list);
  return out;
}

// Picks the outbound chain for a connection. In direct and global mode the rules are not
// consulted, and the rule fields of the result stay at their defaults.
Route CoreState::route(const std::string& host, const std::string& destination_ip) const {
  std::lock_guard lock(mutex_);
  Route route;
  if (config_.mode == "direct") {
    route.chains = {"DIRECT"};
    return route;
  }
  if (config_.mode == "global") {
    route.chains = resolve_chain("GLOBAL");
    return route;
  }
  // The first matching rule wins, so file order decides: a MATCH line hides everything after it.
  // When nothing matches, the connection goes to DIRECT with no rule named.
  for (const auto& rule : config_.rules) {
    if (!rule_matches(rule, host, destination_ip)) continue;
    route.chains = resolve_chain(rule.target);
    route.rule = rule_display_type(rule.type);
    route.rule_payload = rule.payload;
    return route;
  }
  route.chains = {"DIRECT"};
  return route;
}

}  // namespace pelio::core_double
