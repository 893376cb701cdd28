/*
 * Turns a parsed YAML tree into a checked CoreConfig, or into one error text. Both loaders at the
 * end hand their tree to config_from, which runs config_of and turns whatever it throws into the
 * error side of the result. config_of reads the keys it knows one by one through small typed
 * readers, builds nodes, groups and rules in that order, and finishes with check_references, which
 * needs all names to be in place. The first problem found ends the load, so a caller gets either a
 * complete configuration or none.
 */
#include "core_config.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "yaml_tree.h"

namespace pelio::core_double {
namespace {

using json = nlohmann::ordered_json;

// Thrown by the readers below at the first bad value. It stays inside this unit: config_from
// catches it and returns its text, which is why each message names the key at fault.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string upper(std::string text) {
  // The character is taken as unsigned char because std::toupper is undefined for negative values,
  // which bytes above 0x7F would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
// Strips spaces and tabs only; other whitespace stays. The view is narrowed without copying, and
// the result is an own string, so it may outlive the line it was cut from.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Accepts a string, or an integer turned into its digits, so a name or secret made of digits alone
// is usable even when the tree holds it as a number. Booleans, fractions, lists and mappings are
// refused; `where` is the key path put in front of the message.
std::string text_of(const json& value, const std::string& where) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  throw ConfigError(where + ": expected text");
}

std::uint16_t port_of(const json& value, const std::string& where) {
  // -1 stands for "not readable as a number", so a wrong type and malformed digits fail in the
  // same range check as a number that is too large.
  long long port = -1;
  if (value.is_number_integer()) {
    port = value.get<long long>();
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // At most five digits, so std::stoll cannot overflow; "99999" gets through here and is refused
    // by the range check below. A sign, a space or an empty string leaves the port at -1.
    if (!s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      port = std::stoll(s);
    }
  }
  // 0 is accepted and is also the default of the port fields in CoreConfig. The check must come
  // before the cast, which would otherwise wrap 65536 to 0.
  if (port < 0 || port > 65535) throw ConfigError(where + ": not a port number");
  return static_cast<std::uint16_t>(port);
}

// Only a real boolean passes; the strings "true" and "yes" or the number 1 are errors.
bool bool_of(const json& value, const std::string& where) {
  if (!value.is_boolean()) throw ConfigError(where + ": expected true or false");
  return value.get<bool>();
}

// Treats a key with a null value like a missing key, so a bare `secret:` leaves the default in
// place. The pointer refers into `map` and is good only as long as that tree lives unchanged.
const json* find(const json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// Judges the written text only and resolves nothing: any host starting with "127." counts as
// loopback.
bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// "127.0.0.1:9090", ":9090", "[::1]:9090". The stand-in answers on loopback only, whatever
// host is written.
ControllerAddress controller_of(const json& value) {
  const std::string written = text_of(value, "external-controller");
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9090"
  // splits into "[::1]" and "9090", and the brackets come off below.
  const auto colon = written.rfind(':');
  if (colon == std::string::npos) throw ConfigError("external-controller: expected host:port, got \"" + written + "\"");
  std::string host = written.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ControllerAddress address;
  address.written = written;
  address.port = port_of(json(written.substr(colon + 1)), "external-controller");
  address.host = is_loopback_host(host) && host != "localhost" ? host : "127.0.0.1";
  return address;
}

// Maps the lower-case type of a proxy entry to the name shown in answers. CoreState::delay_plan
// compares against "Direct", "Reject" and "Dns", so those spellings must stay in step with it.
const std::map<std::string, std::string>& proxy_type_names() {
  static const std::map<std::string, std::string> names{
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},       {"vless", "Vless"},
      {"trojan", "Trojan"},  {"socks5", "Socks5"},    {"http", "Http"},         {"snell", "Snell"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},   {"wireguard", "WireGuard"},
      {"ssh", "Ssh"},        {"mieru", "Mieru"},      {"anytls", "AnyTLS"},     {"direct", "Direct"},
      {"reject", "Reject"},  {"dns", "Dns"},
  };
  return names;
}

// Group types by their name in the file. Unlike proxy types, a type missing here makes the load
// fail. CoreState compares the names on the right, for instance to allow selection only in a
// "Selector".
const std::map<std::string, std::string>& group_type_names() {
  static const std::map<std::string, std::string> names{
      {"select", "Selector"}, {"url-test", "URLTest"}, {"fallback", "Fallback"},
      {"load-balance", "LoadBalance"}, {"relay", "Relay"},
  };
  return names;
}

NodeConfig node_of(const json& value, std::size_t index) {
  const std::string where = "proxies[" + std::to_string(index) + "]";
  if (!value.is_object()) throw ConfigError(where + ": expected a mapping");
  NodeConfig node;
  const json* name = find(value, "name");
  const json* type = find(value, "type");
  if (name == nullptr) throw ConfigError(where + ": missing name");
  if (type == nullptr) throw ConfigError(where + ": missing type");
  node.name = text_of(*name, where + ".name");
  const std::string kind = lower(text_of(*type, where + ".type"));
  const auto known = proxy_type_names().find(kind);
  // An unknown proxy type is not an error; it is shown by its lower-case name.
  node.type = known != proxy_type_names().end() ? known->second : kind;
  // These three kinds need no remote end, so their server stays empty and their port 0. Every
  // other kind, known or not, must give both.
  if (kind != "direct" && kind != "reject" && kind != "dns") {
    const json* server = find(value, "server");
    const json* port = find(value, "port");
    if (server == nullptr) throw ConfigError(where + " (" + node.name + "): missing server");
    if (port == nullptr) throw ConfigError(where + " (" + node.name + "): missing port");
    node.server = text_of(*server, where + ".server");
    node.port = port_of(*port, where + ".port");
  }
  if (const json* udp = find(value, "udp")) node.udp = bool_of(*udp, where + ".udp");
  return node;
}

// Needs the finished node list, since include-all copies names out of it. Whether the members
// exist is not checked here, because a member may be a group that comes later in the file;
// check_references does that.
GroupConfig group_of(const json& value, std::size_t index, const std::vector<NodeConfig>& nodes) {
  const std::string where = "proxy-groups[" + std::to_string(index) + "]";
  if (!value.is_object()) throw ConfigError(where + ": expected a mapping");
  GroupConfig group;
  const json* name = find(value, "name");
  const json* type = find(value, "type");
  if (name == nullptr) throw ConfigError(where + ": missing name");
  if (type == nullptr) throw ConfigError(where + ": missing type");
  group.name = text_of(*name, where + ".name");
  const std::string kind = lower(text_of(*type, where + ".type"));
  const auto known = group_type_names().find(kind);
  if (known == group_type_names().end()) throw ConfigError(where + " (" + group.name + "): unsupported group type " + kind);
  group.type = known->second;
  if (const json* members = find(value, "proxies")) {
    if (!members->is_array()) throw ConfigError(where + ".proxies: expected a list");
    for (const auto& member : *members) group.members.push_back(text_of(member, where + ".proxies"));
  }
  const json* include_all = find(value, "include-all");
  const json* include_proxies = find(value, "include-all-proxies");
  // Either flag adds every node, but no groups. When include-all is true the second flag is not
  // evaluated, so its type goes unchecked.
  if ((include_all != nullptr && bool_of(*include_all, where + ".include-all")) ||
      (include_proxies != nullptr && bool_of(*include_proxies, where + ".include-all-proxies"))) {
    for (const auto& node : nodes) {
      // Listed members keep their place at the front and are not repeated: with members [B] and
      // nodes A, B, C the result is B, A, C. The order matters, as CoreState starts a group on its
      // first member.
      if (std::find(group.members.begin(), group.members.end(), node.name) == group.members.end()) {
        group.members.push_back(node.name);
      }
    }
  }
  const json* use = find(value, "use");
  // A group with `use` may be left without members, so code that reads members must cope with an
  // empty list. Only the presence of `use` counts here; its value is not read.
  if (group.members.empty() && use == nullptr) throw ConfigError(where + " (" + group.name + "): `use` or `proxies` missing");
  if (const json* hidden = find(value, "hidden")) group.hidden = bool_of(*hidden, where + ".hidden");
  if (const json* icon = find(value, "icon")) group.icon = text_of(*icon, where + ".icon");
  return group;
}

// "TYPE,payload,target[,options]"; "MATCH,target"; logical rules keep their parenthesised
// payload, which holds commas of its own.
RuleConfig rule_of(const std::string& line, std::size_t index) {
  const std::string where = "rules[" + std::to_string(index) + "]";
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Splits at every comma and trims each part. There is always at least one field, so fields[0]
  // below exists even for an empty line. A trailing comma gives an empty last field: "MATCH," has
  // an empty target, which check_references then refuses.
  while (true) {
    const auto comma = line.find(',', start);
    fields.push_back(trim(std::string_view(line).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  RuleConfig rule;
  rule.type = upper(fields[0]);
  if (rule.type == "MATCH" || rule.type == "FINAL") {
    if (fields.size() < 2) throw ConfigError(where + " [" + line + "]: missing target");
    rule.target = fields[1];
    return rule;
  }
  // The split fields are useless here because the payload has commas, so the first and last comma
  // of the line mark its ends. "AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT" gives the payload
  // "((DOMAIN,a.com),(NETWORK,udp))" and the target "REJECT".
  if (rule.type == "AND" || rule.type == "OR" || rule.type == "NOT" || rule.type == "SUB-RULE") {
    const auto first = line.find(',');
    const auto last = line.rfind(',');
    // Equal positions mean one comma or none at all (both are npos); either way the payload or the
    // target is missing.
    if (first == last) throw ConfigError(where + " [" + line + "]: format invalid");
    rule.payload = trim(std::string_view(line).substr(first + 1, last - first - 1));
    rule.target = trim(std::string_view(line).substr(last + 1));
    return rule;
  }
  // Fields after the third, such as no-resolve, are accepted and dropped. The rule type is not
  // checked: an unknown one is kept, and rule_matches in CoreState never matches it.
  if (fields.size() < 3) throw ConfigError(where + " [" + line + "]: format invalid");
  rule.payload = fields[1];
  rule.target = fields[2];
  return rule;
}

// Checks what can only be judged on the whole configuration: unique names, existing members, no
// group loops and existing rule targets. Built-ins, GLOBAL, nodes and groups share one set of
// names, so a node called DIRECT or a group named like a node is a duplicate.
void check_references(CoreConfig& config) {
  std::set<std::string> names;
  for (const auto& builtin : builtin_proxies()) names.insert(builtin);
  names.insert("GLOBAL");
  for (const auto& node : config.proxies) {
    if (!names.insert(node.name).second) throw ConfigError("proxy " + node.name + " is the duplicate name");
  }
  for (const auto& group : config.groups) {
    if (!names.insert(group.name).second) throw ConfigError("proxy group " + group.name + " is the duplicate name");
  }
  std::map<std::string, const GroupConfig*> groups;
  // The pointers refer into config.groups, which must not grow or move while this map is in use.
  for (const auto& group : config.groups) groups[group.name] = &group;
  for (const auto& group : config.groups) {
    for (const auto& member : group.members) {
      // GLOBAL is a known name and a valid rule target, but not a valid member: it can select any
      // group, so a group containing it could lead back to itself.
      if (!names.contains(member) || member == "GLOBAL") {
        throw ConfigError("proxy group[" + group.name + "]: '" + member + "' not found");
      }
    }
  }
  // A group must not reach itself through its members.
  std::map<std::string, int> state;  // 1 visiting, 2 done
  // Depth-first walk over the groups; nodes and built-ins end it at once. With A -> B -> A, A is
  // still 1 when it is met again, and that is the loop. With A -> B, A -> C and both -> D, D is
  // already 2 the second time and is skipped.
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    auto it = groups.find(name);
    if (it == groups.end() || state[name] == 2) return;
    if (state[name] == 1) throw ConfigError("loop is detected in ProxyGroup: " + name);
    state[name] = 1;
    for (const auto& member : it->second->members) visit(member);
    state[name] = 2;
  };
  for (const auto& group : config.groups) visit(group.name);
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    const auto& rule = config.rules[i];
    // The target of a SUB-RULE is not looked up among the proxies and groups.
    if (rule.type == "SUB-RULE") continue;
    if (!names.contains(rule.target)) {
      throw ConfigError("rules[" + std::to_string(i) + "] [" + rule.type + "," + rule.payload + "," + rule.target +
                        "] error: proxy [" + rule.target + "] not found");
    }
  }
}

CoreConfig config_of(const json& root) {
  // An empty document is valid and gives the defaults of CoreConfig.
  if (root.is_null()) return CoreConfig{};
  if (!root.is_object()) throw ConfigError("the configuration is not a mapping");
  CoreConfig config;
  if (const json* v = find(root, "external-controller")) {
    // An empty string means no controller, like a missing key; controller_of would refuse it for
    // want of a colon.
    if (!(v->is_string() && v->get_ref<const std::string&>().empty())) config.controller = controller_of(*v);
  }
  if (const json* v = find(root, "secret")) config.secret = text_of(*v, "secret");
  if (const json* v = find(root, "port")) config.port = port_of(*v, "port");
  if (const json* v = find(root, "socks-port")) config.socks_port = port_of(*v, "socks-port");
  if (const json* v = find(root, "redir-port")) config.redir_port = port_of(*v, "redir-port");
  if (const json* v = find(root, "tproxy-port")) config.tproxy_port = port_of(*v, "tproxy-port");
  if (const json* v = find(root, "mixed-port")) config.mixed_port = port_of(*v, "mixed-port");
  if (const json* v = find(root, "allow-lan")) config.allow_lan = bool_of(*v, "allow-lan");
  if (const json* v = find(root, "bind-address")) config.bind_address = text_of(*v, "bind-address");
  if (const json* v = find(root, "ipv6")) config.ipv6 = bool_of(*v, "ipv6");
  if (const json* v = find(root, "log-level")) config.log_level = text_of(*v, "log-level");
  if (const json* v = find(root, "mode")) {
    const auto mode = normalize_mode(text_of(*v, "mode"));
    if (!mode) throw ConfigError("mode: unknown mode " + text_of(*v, "mode"));
    config.mode = *mode;
  }
  if (const json* v = find(root, "tun")) {
    if (!v->is_object()) throw ConfigError("tun: expected a mapping");
    config.tun = *v;
  }
  if (const json* v = find(root, "proxies")) {
    if (!v->is_array()) throw ConfigError("proxies: expected a list");
    // Nodes must be read before the groups below, as group_of takes include-all members from
    // config.proxies.
    for (std::size_t i = 0; i < v->size(); ++i) config.proxies.push_back(node_of((*v)[i], i));
  }
  if (const json* v = find(root, "proxy-groups")) {
    if (!v->is_array()) throw ConfigError("proxy-groups: expected a list");
    for (std::size_t i = 0; i < v->size(); ++i) config.groups.push_back(group_of((*v)[i], i, config.proxies));
  }
  if (const json* v = find(root, "rules")) {
    if (!v->is_array()) throw ConfigError("rules: expected a list");
    for (std::size_t i = 0; i < v->size(); ++i) config.rules.push_back(rule_of(text_of((*v)[i], "rules"), i));
  }
  for (const char* key : {"proxy-providers", "rule-providers"}) {
    const json* v = find(root, key);
    if (v == nullptr) continue;
    if (!v->is_object()) throw ConfigError(std::string(key) + ": expected a mapping");
    for (const auto& [name, provider] : v->items()) {
      const std::string where = std::string(key) + "." + name;
      if (!provider.is_object()) throw ConfigError(where + ": expected a mapping");
      const json* type = find(provider, "type");
      const json* path = find(provider, "path");
      // Only a provider of type http with a path is recorded. The others are accepted as long as
      // they are mappings, and leave no trace in the result.
      if (type != nullptr && text_of(*type, where + ".type") == "http" && path != nullptr) {
        config.downloaded_providers.push_back(text_of(*path, where + ".path"));
      }
    }
  }
  check_references(config);
  return config;
}

// The boundary between exceptions and results. It catches std::exception rather than ConfigError
// alone, so an error thrown by the JSON library also becomes a text for the caller.
std::expected<CoreConfig, std::string> config_from(const std::expected<json, std::string>& tree) {
  if (!tree) return std::unexpected(tree.error());
  try {
    return config_of(*tree);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// The order is visible to callers. The names are also reserved, since check_references puts them
// in its set first.
const std::vector<std::string>& builtin_proxies() {
  static const std::vector<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  return names;
}

// GLOBAL is not among these names, so callers that accept it test for it separately.
bool is_builtin_proxy(const std::string& name) {
  const auto& names = builtin_proxies();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Ignores case: "Rule" gives "rule". Both the file loader and CoreState::patch pass modes through
// here, so CoreState::route can compare with the lower-case names directly.
std::optional<std::string> normalize_mode(const std::string& mode) {
  const std::string value = lower(mode);
  if (value == "rule" || value == "global" || value == "direct") return value;
  return std::nullopt;
}

// Expects the upper-case type that rule_of stores. Some kinds share a name: IP-CIDR and IP-CIDR6
// both give "IPCIDR", MATCH and FINAL both give "Match". A type not in the table comes back
// unchanged.
std::string rule_display_type(const std::string& type) {
  static const std::map<std::string, std::string> names{
      {"DOMAIN", "Domain"},           {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"DOMAIN-REGEX", "DomainRegex"}, {"GEOSITE", "GeoSite"},           {"GEOIP", "GeoIP"},
      {"IP-CIDR", "IPCIDR"},          {"IP-CIDR6", "IPCIDR"},            {"SRC-IP-CIDR", "SrcIPCIDR"},
      {"IP-SUFFIX", "IPSuffix"},      {"IP-ASN", "IPASN"},               {"SRC-PORT", "SrcPort"},
      {"DST-PORT", "DstPort"},        {"IN-PORT", "InPort"},             {"PROCESS-NAME", "Process"},
      {"PROCESS-PATH", "ProcessPath"}, {"RULE-SET", "RuleSet"},          {"NETWORK", "Network"},
      {"AND", "AND"},                 {"OR", "OR"},                      {"NOT", "NOT"},
      {"SUB-RULE", "SubRules"},       {"MATCH", "Match"},                {"FINAL", "Match"},
  };
  auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

std::expected<CoreConfig, std::string> load_core_config_file(const std::string& path) {
  std::error_code error;
  // The error_code overload keeps a failed lookup from throwing, which matters because this line
  // is outside the try block of config_from. A directory gets the same message as a missing path.
  if (!std::filesystem::is_regular_file(path, error)) return std::unexpected("cannot read " + path + ": no such file");
  return config_from(read_yaml_file(path));
}

std::expected<CoreConfig, std::string> load_core_config_text(const std::string& text) {
  return config_from(read_yaml_text(text));
}

}  // namespace pelio::core_double
