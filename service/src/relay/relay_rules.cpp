#include "relay/relay_rules.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <random>
#include <vector>

#include "account_config.h"
#include "core_process.h"
#include "platform/file_access.h"
#include "utils/io_error.h"
#include "utils/path_text.h"
#include "utils/yaml.h"

namespace pelio::helper::relay {
namespace {

using nlohmann::json;

constexpr std::string_view announcement = "RESTful API listening at: 127.0.0.1:";

// Controllers the core would serve beside the plain one; the relay stands in for that one alone.
constexpr std::array<std::string_view, 3> direct_controllers = {"external-controller-tls", "external-controller-unix",
                                                                "external-controller-pipe"};

std::unexpected<std::string> refuse(const std::string& reason) {
  return std::unexpected("Configuration refused: " + reason);
}

bool is_unset(const yaml::Node& value) {
  if (!value.is_scalar()) return false;
  if (value.is_empty_value()) return true;
  const auto& text = value.text();
  return value.is_plain() && (text == "~" || text == "null" || text == "Null" || text == "NULL");
}

// The value the core takes for a top-level key: the mapping's own entry before one merged in with
// "<<" (mappings merged first come first).
const yaml::Node* top_level(const yaml::Node& root, std::string_view key) {
  if (!root.is_mapping()) return nullptr;
  for (const auto& [k, v] : root.entries()) {
    if (k.is_scalar() && k.text() == key) return &v;
  }
  for (const auto& [k, v] : root.entries()) {
    if (!k.is_scalar() || k.text() != "<<") continue;
    if (v.is_mapping()) {
      if (const auto* found = top_level(v, key)) return found;
    } else if (v.is_sequence()) {
      for (const auto& item : v.items()) {
        if (const auto* found = top_level(item, key)) return found;
      }
    }
  }
  return nullptr;
}

// Removes `key` from the mapping and from every mapping merged into it.
void remove_everywhere(yaml::Node& node, std::string_view key) {
  if (!node.is_mapping()) return;
  while (node.shift_remove(key)) {
  }
  for (auto& [k, v] : node.entries()) {
    if (!k.is_scalar() || k.text() != "<<") continue;
    if (v.is_mapping()) remove_everywhere(v, key);
    if (v.is_sequence()) {
      for (auto& item : v.items()) remove_everywhere(item, key);
    }
  }
}

std::string json_message(std::string_view text) { return json{{"message", text}}.dump(); }

// The object's entries under the names the core's decoder would give them, only those in `known`;
// nothing when two entries would land on one name (which one the core takes is not guessed at).
std::optional<json> canonical_object(const json& object, std::span<const std::string_view> known) {
  json out = json::object();
  for (const auto& [key, value] : object.items()) {
    const std::string name = go_case_folded(key);
    bool is_known = false;
    for (const auto k : known) is_known = is_known || k == name;
    if (!is_known) continue;
    if (out.contains(name)) return std::nullopt;
    out[name] = value;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Route {
  std::vector<std::string> segments;  // decoded, without empty and "." ones
  std::string_view query;             // with its "?", or empty
};

// The path as the core could route it, whichever way it decodes: the whole path decoded, then cut
// at every "/". "..", a bad escape or a target that is not a path is no route.
std::optional<Route> route_of(std::string_view target) {
  if (!target.starts_with('/') || target.find('#') != std::string_view::npos) return std::nullopt;
  const std::size_t question = target.find('?');
  const auto path = percent_decoded(target.substr(0, question), false);
  if (!path) return std::nullopt;
  Route route;
  if (question != std::string_view::npos) route.query = target.substr(question);
  std::string_view rest = *path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") route.segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return route;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return go_case_folded(a) == go_case_folded(b); }

// A file of the account's, read again the way START reads it: opened once without following a
// link, owned by the account, at most max_config_bytes, read through that one open file.
TextResult<std::string> read_account_file(const std::string& path, std::uint32_t owner_uid) {
  auto opened = platform::open_without_following(path_from_utf8(path));
  if (!opened || !(*opened)->facts().regular) return std::unexpected("Config file not found: " + path);
  if (owner_uid != 0 && (*opened)->facts().owner != owner_uid) {
    return std::unexpected("Config file not owned by the caller: " + path);
  }
  auto bytes = (*opened)->read_all(max_config_bytes);
  if (!bytes) return std::unexpected("Failed to read config file: " + io_error_text(bytes.error()));
  return std::move(*bytes);
}

// A JSON value as the YAML the START check reads: the same keys, texts quoted, numbers, flags and
// null as written.
yaml::Node as_yaml(const json& value) {
  if (value.is_object()) {
    auto node = yaml::Node::mapping();
    for (const auto& [k, v] : value.items()) node.entries().emplace_back(yaml::Node::string(k), as_yaml(v));
    return node;
  }
  if (value.is_array()) {
    auto node = yaml::Node::sequence();
    for (const auto& item : value) node.push_back(as_yaml(item));
    return node;
  }
  if (value.is_string()) return yaml::Node::string(value.get<std::string>());
  return yaml::Node::plain(value.dump());
}

// The keys PATCH /configs takes.
constexpr std::array<std::string_view, 20> patch_keys = {
    "port",           "socks-port", "redir-port",      "tproxy-port",        "mixed-port",
    "allow-lan",      "bind-address", "mode",          "log-level",          "ipv6",
    "sniffing",       "tcp-concurrent", "interface-name", "tun",             "skip-auth-prefixes",
    "lan-allowed-ips", "lan-disallowed-ips", "tuic-server", "ss-config",     "vmess-config"};
constexpr std::array<std::string_view, 2> reload_keys = {"path", "payload"};

Refusal body_invalid() { return Refusal{400, json_message("Body invalid")}; }

}  // namespace

namespace {

// The configuration the core gets, checked the way START checks it: `core_controller` is the
// controller written for the core (nothing: only where the account's text names one, on a port
// the core picks).
TextResult<RelayedConfig> rewritten(std::string_view config, const std::optional<std::string>& core_controller,
                                    std::string_view core_secret, const std::filesystem::path& working_folder) {
  auto parsed = yaml::parse(config);
  if (!parsed) return refuse("not readable as YAML: " + parsed.error().text());
  yaml::Node root = *parsed ? std::move(**parsed) : yaml::Node::mapping();
  if (!root.is_mapping()) return refuse("the configuration is not a mapping");
  for (const auto key : direct_controllers) {
    const auto* value = top_level(root, key);
    if (value && !is_unset(*value) && !(value->is_scalar() && value->text().empty())) {
      return refuse(std::string(key) + " would reach the core past the service; use external-controller");
    }
  }
  RelayedConfig relayed;
  // A reload names the core's controller again whatever the text says: the relay keeps serving
  // the address START opened, so what the text names is of no use and is not read.
  if (const auto* value = top_level(root, "external-controller"); !core_controller && value && !is_unset(*value)) {
    if (!value->is_scalar()) return refuse("external-controller is not an address");
    const std::string& text = value->text();
    const std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port_text = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    unsigned long port = 0;
    if (!port_text.empty()) {
      if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
        return refuse("external-controller is not host:port: " + text);
      }
      port = std::stoul(port_text);
    }
    if (port > 65535 || host.empty()) return refuse("external-controller is not host:port: " + text);
    AccountController controller{host, static_cast<std::uint16_t>(port), {}};
    if (const auto* secret = top_level(root, "secret"); secret && secret->is_scalar() && !is_unset(*secret)) {
      controller.secret = secret->text();
    }
    relayed.controller = std::move(controller);
  }
  for (const auto key : direct_controllers) remove_everywhere(root, key);
  remove_everywhere(root, "external-controller");
  remove_everywhere(root, "secret");
  if (core_controller || relayed.controller) {
    root.set("external-controller", yaml::Node::string(core_controller ? *core_controller : "127.0.0.1:0"));
    root.set("secret", yaml::Node::string(std::string(core_secret)));
  }
  auto text = yaml::emit(root);
  if (!text) return refuse("cannot be written again: " + text.error());
  // The core reads what is written here, so that is what is checked.
  if (auto checked = check_account_config(*text, working_folder); !checked) return std::unexpected(checked.error());
  relayed.text = std::move(*text);
  return relayed;
}

}  // namespace

TextResult<RelayedConfig> relayed_config(std::string_view config, const std::string& core_secret,
                                         const std::filesystem::path& working_folder) {
  return rewritten(config, std::nullopt, core_secret, working_folder);
}

TextResult<std::string> reloaded_config(std::string_view config, const CoreController& core,
                                        const std::filesystem::path& working_folder) {
  if (core.port == 0 || core.secret.empty()) return refuse("the core's controller is not known yet");
  auto relayed = rewritten(config, "127.0.0.1:" + std::to_string(core.port), core.secret, working_folder);
  if (!relayed) return std::unexpected(relayed.error());
  return std::move(relayed->text);
}

std::optional<std::uint16_t> announced_controller_port(std::string_view line) {
  const std::size_t at = line.find(announcement);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = line.substr(0, at);
  std::string_view rest = line.substr(at + announcement.size());
  if (!prefix.empty()) {
    // The core's logger: time="...", the level, the message quoted.
    constexpr std::string_view level = "\" level=info msg=\"";
    if (!prefix.starts_with("time=\"") || !prefix.ends_with(level) ||
        prefix.substr(6, prefix.size() - 6 - level.size()).find('"') != std::string_view::npos ||
        !rest.ends_with('"')) {
      return std::nullopt;
    }
    rest.remove_suffix(1);
  }
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(std::string(rest));
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string fresh_secret() {
  std::random_device device;
  std::string out;
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = device();
    for (int shift = 0; shift < 32; shift += 4) out.push_back(digits[(word >> shift) & 0xFU]);
  }
  return out;
}

namespace {

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(i < b.size() ? b[i] : 0);
  }
  return difference == 0;
}

// Each "key=value" of the query, decoded as the core decodes it.
template <typename Visit>
void each_parameter(std::string_view target, const Visit& visit) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    const auto key = percent_decoded(pair.substr(0, equals), true);
    const auto value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                        : percent_decoded(pair.substr(equals + 1), true);
    visit(pair, key, value);
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

bool authorized(std::string_view secret, std::string_view authorization, std::string_view target, bool websocket) {
  if (secret.empty()) return true;
  if (websocket) {
    std::optional<std::string> token;
    each_parameter(target, [&](std::string_view pair, const auto& key, const auto& value) {
      if (token || pair.find(';') != std::string_view::npos) return;
      if (key && value && *key == "token") token = *value;
    });
    if (token && !token->empty()) return same_secret(*token, secret);
  }
  constexpr std::string_view bearer = "Bearer ";
  return authorization.starts_with(bearer) && same_secret(authorization.substr(bearer.size()), secret);
}

std::string without_token(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question));
  std::string query;
  each_parameter(target, [&](std::string_view pair, const auto& key, const auto&) {
    if (key && *key == "token") return;
    if (!query.empty()) query += '&';
    query += pair;
  });
  if (!query.empty()) out += "?" + query;
  return out;
}

RelayPolicy::RelayPolicy(std::string config_path, std::uint32_t owner_uid, std::filesystem::path working_folder)
    : config_path_(std::move(config_path)), owner_uid_(owner_uid), working_folder_(std::move(working_folder)) {}

namespace {

// The first segments of the routes the core's controller has. Anything else would be a route of
// a core the relay was not written for, which could do what these rules never looked at.
constexpr std::array<std::string_view, 13> known_routes = {
    "version", "configs", "proxies", "group", "rules", "connections", "traffic",
    "memory",  "logs",    "providers", "cache", "dns", "ui"};

// The routes that stream over a WebSocket; on any other the core has nothing to say that way.
constexpr std::array<std::string_view, 4> stream_routes = {"traffic", "memory", "logs", "connections"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

bool only_reads(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

Refusal not_passed(std::string_view why) {
  return Refusal{403, json_message("The service does not let the core " + std::string(why) +
                                   ": it runs with the service's rights")};
}

}  // namespace

Decision RelayPolicy::decide(const RelayRequest& request, const CoreController& core) const {
  const auto route = route_of(request.target);
  if (!route) return body_invalid();
  const auto& segments = route->segments;
  // Folded as the core's names never are: another spelling is refused as this one, or meets the
  // core's own "not found".
  const std::string head = segments.empty() ? std::string() : go_case_folded(segments[0]);
  if (head == "upgrade" || head == "restart") return not_passed(segments[0] + " itself");
  if (request.websocket && !(segments.size() == 1 && one_of(head, stream_routes))) {
    return Refusal{403, json_message("The service passes a WebSocket only on /traffic, /memory, /logs and /connections")};
  }
  if (!head.empty() && !one_of(head, known_routes)) {
    return Refusal{403, json_message("The service passes no route /" + segments[0] + " to the core")};
  }
  // The updates fetch again what the running configuration names (its geox-url, a provider's
  // url) into the files it names, which START and every reload checked: what the configuration
  // already has the core fetch by itself. Their bodies are not the core's to read.
  if (head == "configs" && segments.size() > 1) {
    if (segments.size() != 2 || go_case_folded(segments[1]) != "geo") {
      return Refusal{403, json_message("The service passes no route /configs/" + segments[1] + " to the core")};
    }
    if (only_reads(request.method)) return Forward{std::string(request.target), std::nullopt};
    if (!equal_ignoring_case(request.method, "POST")) return Refusal{405, {}};
    return Forward{std::string(request.target), std::string()};
  }
  if (head == "providers" && !only_reads(request.method)) {
    if (!equal_ignoring_case(request.method, "PUT") || segments.size() < 3) return Refusal{405, {}};
    return Forward{std::string(request.target), std::string()};
  }
  if (head == "configs") {
    if (only_reads(request.method)) return Forward{std::string(request.target), std::nullopt};
    if (equal_ignoring_case(request.method, "PUT")) return reload(route->query, request.body, core);
    if (equal_ignoring_case(request.method, "PATCH")) return patch(route->query, request.body);
    return Refusal{405, {}};
  }
  return Forward{std::string(request.target), std::nullopt};
}

Decision RelayPolicy::reload(std::string_view query, std::string_view body, const CoreController& core) const {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return body_invalid();
  const auto fields = canonical_object(parsed, reload_keys);
  if (!fields) return body_invalid();
  std::string path;
  std::string payload;
  for (const auto& [key, value] : fields->items()) {
    if (!value.is_string() && !value.is_null()) return body_invalid();
    (key == "path" ? path : payload) = value.is_string() ? value.get<std::string>() : std::string();
  }
  const std::string target = "/configs" + std::string(query);
  if (payload.empty() && !path.empty()) {
    // Only the file the core was started with, read again by the service and checked again; the
    // core gets its text, never the path.
    if (!platform::same_path(path_from_utf8(path), path_from_utf8(config_path_))) {
      return Refusal{400, json_message("Configuration refused: a reload may read only the file the core was started "
                                       "with (" + config_path_ + "), not " + path)};
    }
    auto text = read_account_file(path, owner_uid_);
    if (!text) return Refusal{400, json_message(text.error())};
    if (text->empty()) return Refusal{400, json_message("configuration file " + path + " is empty")};
    payload = std::move(*text);
  }
  // Both empty: the core reads its own copy again, which START already wrote with the service's
  // controller.
  if (!payload.empty()) {
    auto relayed = reloaded_config(payload, core, working_folder_);
    if (!relayed) return Refusal{400, json_message(relayed.error())};
    payload = std::move(*relayed);
  }
  return Forward{target, json{{"path", ""}, {"payload", payload}}.dump()};
}

Decision RelayPolicy::patch(std::string_view query, std::string_view body) const {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return body_invalid();
  const auto fields = canonical_object(parsed, patch_keys);
  if (!fields) return body_invalid();
  auto text = yaml::emit(as_yaml(*fields));
  if (!text) return body_invalid();
  if (auto checked = check_account_config(*text, working_folder_); !checked) {
    return Refusal{400, json_message(checked.error())};
  }
  return Forward{"/configs" + std::string(query), fields->dump()};
}

}  // namespace pelio::helper::relay
