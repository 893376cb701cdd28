/*
 * Turns the controller's JSON answers into typed structs and writes the JSON bodies of its
 * requests. A body goes through read_body to parse_strict, where StrictBuilder builds a tree from
 * parser events; Record then wraps each object of that tree and hands out fields checked for
 * presence, type and range. Failures travel as exceptions and become error text in read_body, so
 * the read functions hold no error handling of their own. Records only refer to the tree, which
 * dies when read_body returns, so the structs must copy what they keep. The writers use
 * ordered_json, so keys come out in the order they are assigned.
 */
#include "core/api_json.h"
#include "utils/utf8.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelio {
namespace {

using json = nlohmann::json;

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the document the way the JSON library's own reader does and rejects a key repeated
// inside one object. Objects that are the value of the root's `map_key` are maps, not records:
// there a later entry replaces an earlier one. A key is checked against the object being built,
// so no key is copied; the library's callback reader walked the whole enclosing object after
// each member, which made a map of a thousand proxies slow to read.
//
// With `left_out` set, an array under that key in a record of the map is not built: it reads as
// an empty array. The rest of the document is checked as before; of the array, its syntax only.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to `root` and views of both keys, so all three must outlive the parse. An
  // empty `map_key` or `left_out` turns that feature off.
  StrictBuilder(json& root, std::string_view map_key, std::string_view left_out = {})
      : root_(root), map_key_(map_key), left_out_(left_out) {}

  // The scalar events share one pattern: inside a left-out array the value is dropped, otherwise
  // put stores it. Both paths return true, which tells the parser to go on, so the syntax of
  // dropped values is still checked.
  bool null() override { return skipped_scalar() || put(nullptr); }
  bool boolean(bool value) override { return skipped_scalar() || put(value); }
  bool number_integer(number_integer_t value) override { return skipped_scalar() || put(value); }
  bool number_unsigned(number_unsigned_t value) override { return skipped_scalar() || put(value); }
  bool number_float(number_float_t value, const string_t&) override { return skipped_scalar() || put(value); }
  bool string(string_t& value) override { return skipped_scalar() || put(std::move(value)); }
  bool binary(binary_t& value) override { return skipped_scalar() || put(value); }

  bool start_object(std::size_t) override {
    // Inside a left-out array only the depth is tracked. For `"history":[{"delay":5}]` the count
    // goes 1 at `[`, 2 at `{`, 1 at `}` and 0 at `]`.
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // An object under the left-out key is built as usual, so the record's reader can refuse it as
    // not being a sequence.
    leave_out_next_ = false;
    // Must be worked out before the push below, while the top of the stack is still the parent:
    // size 1 means that the parent is the root. The is_object test keeps elements of a root array
    // from counting as the map.
    const bool is_map = !map_key_.empty() && stack_.size() == 1 && stack_.back().value->is_object() &&
                        root_key_ == map_key_;
    // The frame's pointer into the tree stays valid while this object is open, because its parent
    // gets no further element or member until the object has ended.
    json* object = place(json::object());
    stack_.push_back(Frame{object, is_map});
    return true;
  }
  bool key(string_t& key) override {
    if (skipping_ > 0) return true;
    Frame& frame = stack_.back();
    // The key is in the object as soon as its slot is made below, so a repeat is found even when
    // the first value was null. Under the map, `{"A":1,"A":2}` passes and keeps 2.
    if (!frame.is_map && frame.value->contains(key)) throw ReadError("duplicate field `" + key + "`");
    if (stack_.size() == 1) root_key_ = key;
    // A record of the map is the third level: the root, the map, the record.
    leave_out_next_ = !left_out_.empty() && stack_.size() == 3 && stack_[1].is_map && key == left_out_;
    // Inserts a null member, or finds the earlier one in a map. place then overwrites the slot
    // whole, so the fields of a replaced record do not mix with those of the later one.
    frame.slot = &(*frame.value)[key];
    return true;
  }
  bool end_object() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // The empty array is stored before skipping starts, so the field counts as present. A record
    // that lacks the key altogether still fails as a missing field.
    json* array = place(json::array());
    if (leave_out_next_) {
      leave_out_next_ = false;
      // No frame is pushed for the left-out array; its own closing bracket brings this count back
      // to 0 in end_array instead of popping the stack.
      skipping_ = 1;
      return true;
    }
    stack_.push_back(Frame{array, false});
    return true;
  }
  bool end_array() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  // Throwing ends the parse at once, which is why parse_strict need not look at the result of
  // sax_parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw ReadError(error.what());
  }

 private:
  // One open container. `value` points into the tree being built; `slot` is set by key() and has
  // no use in an array's frame.
  struct Frame {
    json* value = nullptr;
    bool is_map = false;
    json* slot = nullptr;  // where an object's next member goes
  };

  // Stores a value where the document has it: as the root when nothing is open, at the end of an
  // open array, or in the slot that key() prepared. Returns the stored value's address, which the
  // start events need for their frame; scalars ignore it.
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      frame.value->push_back(std::move(value));
      return &frame.value->back();
    }
    *frame.slot = std::move(value);
    return frame.slot;
  }
  template <typename T>
  bool put(T&& value) {
    leave_out_next_ = false;  // not an array: kept, so the record's reader sees what it is
    place(json(std::forward<T>(value)));
    return true;
  }
  // Whether a value is inside an array being left out (and so not built).
  bool skipped_scalar() const { return skipping_ > 0; }

  json& root_;
  std::string_view map_key_;
  std::string_view left_out_;
  // The latest key seen directly in the root object, compared with map_key_ when an object opens
  // one level down.
  std::string root_key_;
  // The open containers, outermost first, so the size is the current depth. A left-out array and
  // what it holds are not on it.
  std::vector<Frame> stack_;
  // Set by key() and cleared by the next value, whatever its type, so it cannot carry over to a
  // later member.
  bool leave_out_next_ = false;
  std::size_t skipping_ = 0;  // nesting depth inside the array being left out
};

json parse_strict(std::string_view body, std::string_view map_key = {}, std::string_view left_out = {}) {
  // The JSON reader skips a byte-order mark; the controller never sends one, so it is an error.
  if (body.starts_with("\xEF\xBB\xBF")) throw ReadError("expected value at line 1 column 1");
  json root;
  StrictBuilder builder(root, map_key, left_out);
  // sax_parse is strict by default: anything but whitespace after the value, or an empty body,
  // reaches parse_error and throws.
  json::sax_parse(body.begin(), body.end(), &builder);
  return root;
}

// Words for the value found, used in error messages. dump() already puts a string in quotes, so
// that case adds no backticks.
std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Being noreturn, it can end a function that returns a value, as in as_integer. Reading the text
// "7" as a 16-bit port gives: invalid type: string "7", expected u16 at `port`.
[[noreturn]] void invalid(const json& value, std::string_view expected, std::string_view key) {
  throw ReadError("invalid type: " + type_name(value) + ", expected " + std::string(expected) + " at `" +
                  std::string(key) + "`");
}

// One JSON object read as a record.
class Record {
 public:
  // Refuses anything but an object, null included, so the lookups below can rely on one. `what`
  // and `key` serve the message only; an empty key, as for the root, drops the location. The value
  // is held by reference and must outlive the record.
  Record(const json& value, std::string_view what, std::string_view key = "") : value_(value) {
    if (!value.is_object()) {
      throw ReadError("invalid type: " + type_name(value) + ", expected struct " + std::string(what) +
                      (key.empty() ? std::string{} : " at `" + std::string(key) + "`"));
    }
  }

  // The value of `key`, or nullptr when it is absent.
  const json* find(std::string_view key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  // Only absence fails here. A null is returned as found, and the type check that follows in the
  // caller refuses it.
  const json& required(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) throw ReadError("missing field `" + std::string(key) + "`");
    return *value;
  }
  // Absent and null both read as absent.
  const json* optional(std::string_view key) const {
    const json* value = find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }

  std::string text(std::string_view key) const { return as_text(required(key), key); }
  // Absent gives empty text; null is an error.
  std::string text_or_empty(std::string_view key) const {
    const json* value = find(key);
    return value == nullptr ? std::string{} : as_text(*value, key);
  }
  // An empty string is a present value and stays distinct from no value.
  std::optional<std::string> optional_text(std::string_view key) const {
    const json* value = optional(key);
    return value == nullptr ? std::nullopt : std::optional(as_text(*value, key));
  }
  std::optional<bool> optional_bool(std::string_view key) const {
    const json* value = optional(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) invalid(*value, "a boolean", key);
    return value->get<bool>();
  }
  template <typename T>
  T integer(std::string_view key) const {
    return as_integer<T>(required(key), key);
  }
  template <typename T>
  std::optional<T> optional_integer(std::string_view key) const {
    const json* value = optional(key);
    return value == nullptr ? std::nullopt : std::optional(as_integer<T>(*value, key));
  }
  std::vector<std::string> text_list(std::string_view key) const { return as_text_list(required(key), key); }
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const {
    const json* value = optional(key);
    return value == nullptr ? std::nullopt : std::optional(as_text_list(*value, key));
  }
  const json& array(std::string_view key) const {
    const json& value = required(key);
    if (!value.is_array()) invalid(value, "a sequence", key);
    return value;
  }

  static std::string as_text(const json& value, std::string_view key) {
    if (!value.is_string()) invalid(value, "a string", key);
    return value.get<std::string>();
  }

  // Reads a whole number into T without wrapping: the range is checked at 64 bits before the cast.
  // Numbers written as floating point are refused even when whole, such as 5.0, and so are
  // integers too large for 64 bits, which the parser stores as floating point.
  template <typename T>
  static T as_integer(const json& value, std::string_view key) {
    constexpr auto low = std::numeric_limits<T>::min();
    constexpr auto high = std::numeric_limits<T>::max();
    // Builds the type's name for messages: two unsigned bytes give "u16", four signed bytes give
    // "i32".
    const std::string expected = std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    // Has to come before the signed case, since is_number_integer is also true for unsigned
    // values. For a 16-bit T, 65535 passes and 70000 is refused.
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(high)) {
        throw ReadError("invalid value: integer `" + value.dump() + "`, expected " + expected + " at `" +
                        std::string(key) + "`");
      }
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      // For an unsigned T `low` is 0, so -1 fails the first test. The `v >= 0` guard keeps a
      // negative value from turning into a huge one in the unsigned comparison: -5 for a 32-bit
      // signed T passes both tests.
      if (v < static_cast<std::int64_t>(low) || (v >= 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(high))) {
        throw ReadError("invalid value: integer `" + value.dump() + "`, expected " + expected + " at `" +
                        std::string(key) + "`");
      }
      return static_cast<T>(v);
    }
    invalid(value, expected, key);
  }

  // One item that is not a string fails the whole list; the message names the list's key, not the
  // item's position. An empty array gives an empty list.
  static std::vector<std::string> as_text_list(const json& value, std::string_view key) {
    if (!value.is_array()) invalid(value, "a sequence", key);
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(as_text(item, key));
    return out;
  }

 private:
  const json& value_;
};

// Runs the parse and then `read` on the finished tree, turning reading errors and the library's
// own exceptions into the error text. Other exceptions, such as running out of memory, pass
// through to the caller.
template <typename T, typename F>
std::expected<T, std::string> read_body(std::string_view body, std::string_view map_key, F&& read,
                                        std::string_view left_out = {}) {
  try {
    const json root = parse_strict(body, map_key, left_out);
    return read(root);
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

DelayHistory read_delay_history(const json& value) {
  const Record r(value, "DelayHistory", "history");
  DelayHistory out;
  out.time = r.text("time");
  out.delay = r.integer<std::uint32_t>("delay");
  return out;
}

// `name` only locates an error when the value is not an object; the stored name comes from the
// record's own field. `history` must be present even when its content was left out, while an
// absent or null `all` stays unset, unlike an empty list.
ProxyInfo read_proxy_info(const json& value, std::string_view name) {
  const Record r(value, "ProxyInfo", name);
  ProxyInfo out;
  out.name = r.text("name");
  out.type = r.text("type");
  out.udp = r.optional_bool("udp");
  out.xudp = r.optional_bool("xudp");
  out.tfo = r.optional_bool("tfo");
  for (const auto& item : r.array("history")) out.history.push_back(read_delay_history(item));
  out.all = r.optional_text_list("all");
  out.now = r.optional_text("now");
  out.hidden = r.optional_bool("hidden");
  out.icon = r.optional_text("icon");
  return out;
}

Rule read_rule(const json& value) {
  const Record r(value, "Rule", "rules");
  Rule out;
  out.type = r.text("type");
  out.payload = r.text("payload");
  out.proxy = r.text("proxy");
  // Signed, so a negative size such as -1 is accepted; absent or null leaves it unset.
  out.size = r.optional_integer<std::int32_t>("size");
  return out;
}

// Fields whose absence gives empty text still refuse null.
ConnectionMetadata read_metadata(const json& value) {
  const Record r(value, "ConnectionMetadata", "metadata");
  ConnectionMetadata out;
  out.network = r.text("network");
  out.type = r.text("type");
  out.source_ip = r.text("sourceIP");
  out.destination_ip = r.text("destinationIP");
  // Ports are text in this record, unlike the numeric ports of read_config_response; a JSON number
  // here is an error.
  out.source_port = r.text("sourcePort");
  out.destination_port = r.text("destinationPort");
  out.host = r.text_or_empty("host");
  out.dns_mode = r.text_or_empty("dnsMode");
  out.process_path = r.optional_text("processPath");
  out.process = r.optional_text("process");
  out.special_proxy = r.optional_text("specialProxy");
  return out;
}

Connection read_connection(const json& value) {
  const Record r(value, "Connection", "connections");
  Connection out;
  out.id = r.text("id");
  // A null passes required() but is refused by the Record made in read_metadata, so a connection
  // without a metadata object fails the whole answer.
  out.metadata = read_metadata(r.required("metadata"));
  out.upload = r.integer<std::uint64_t>("upload");
  out.download = r.integer<std::uint64_t>("download");
  out.start = r.text("start");
  out.chains = r.text_list("chains");
  out.rule = r.text("rule");
  out.rule_payload = r.text_or_empty("rulePayload");
  return out;
}

}  // namespace

std::expected<VersionResponse, std::string> read_version_response(std::string_view body) {
  return read_body<VersionResponse>(body, {}, [](const json& root) {
    const Record r(root, "VersionResponse");
    VersionResponse out;
    out.version = r.text("version");
    out.meta = r.optional_bool("meta");
    out.premium = r.optional_bool("premium");
    return out;
  });
}

// Every field is optional, so `{}` reads successfully with nothing set. A port that is present
// must fit 16 bits: 0 is kept as a value, 70000 fails the whole answer.
std::expected<ConfigResponse, std::string> read_config_response(std::string_view body) {
  return read_body<ConfigResponse>(body, {}, [](const json& root) {
    const Record r(root, "ConfigResponse");
    ConfigResponse out;
    out.port = r.optional_integer<std::uint16_t>("port");
    out.socks_port = r.optional_integer<std::uint16_t>("socks-port");
    out.redir_port = r.optional_integer<std::uint16_t>("redir-port");
    out.tproxy_port = r.optional_integer<std::uint16_t>("tproxy-port");
    out.mixed_port = r.optional_integer<std::uint16_t>("mixed-port");
    out.allow_lan = r.optional_bool("allow-lan");
    out.bind_address = r.optional_text("bind-address");
    out.mode = r.optional_text("mode");
    out.log_level = r.optional_text("log-level");
    out.ipv6 = r.optional_bool("ipv6");
    return out;
  });
}

namespace {

// Shared by both proxy readers. Naming "proxies" as the map lets a repeated proxy name replace the
// earlier entry, while a repeated key inside one proxy's record is still an error.
std::expected<ProxiesResponse, std::string> read_proxies(std::string_view body, std::string_view left_out) {
  return read_body<ProxiesResponse>(
      body, "proxies",
      [](const json& root) {
        const Record r(root, "ProxiesResponse");
        const json& map = r.required("proxies");
        if (!map.is_object()) invalid(map, "a map", "proxies");
        ProxiesResponse out;
        // One bad record fails the whole answer. An error in a field names that field, not the
        // proxy it belongs to.
        for (const auto& [name, value] : map.items()) out.proxies[name] = read_proxy_info(value, name);
        return out;
      },
      left_out);
}

}  // namespace

std::expected<ProxiesResponse, std::string> read_proxies_response(std::string_view body) {
  return read_proxies(body, {});
}

// The samples are not checked either: one without `delay` passes here but fails
// read_proxies_response.
std::expected<ProxiesResponse, std::string> read_proxies_response_without_history(std::string_view body) {
  return read_proxies(body, "history");
}

// No map key is given, so repeated keys are refused throughout, and the empty name leaves the
// location out of the message when the root is not an object.
std::expected<ProxyInfo, std::string> read_proxy_info_response(std::string_view body) {
  return read_body<ProxyInfo>(body, {}, [](const json& root) { return read_proxy_info(root, {}); });
}

std::expected<DelayResponse, std::string> read_delay_response(std::string_view body) {
  return read_body<DelayResponse>(body, {}, [](const json& root) {
    const Record r(root, "DelayResponse");
    return DelayResponse{r.integer<std::uint32_t>("delay")};
  });
}

std::expected<RulesResponse, std::string> read_rules_response(std::string_view body) {
  return read_body<RulesResponse>(body, {}, [](const json& root) {
    const Record r(root, "RulesResponse");
    RulesResponse out;
    for (const auto& item : r.array("rules")) out.rules.push_back(read_rule(item));
    return out;
  });
}

std::expected<ConnectionsResponse, std::string> read_connections_response(std::string_view body) {
  // Needed because the JSON parser rejects invalid UTF-8, so one bad byte would cost the whole
  // list. The copy has to live until read_body returns, which works on a view of it.
  const std::string text = utf8_lossy(body);
  return read_body<ConnectionsResponse>(text, {}, [](const json& root) {
    const Record r(root, "ConnectionsResponse");
    ConnectionsResponse out;
    out.download_total = r.integer<std::uint64_t>("downloadTotal");
    out.upload_total = r.integer<std::uint64_t>("uploadTotal");
    // An absent or null list skips this block and leaves the field as constructed; `[]` assigns an
    // empty list.
    if (const json* list = r.optional("connections")) {
      if (!list->is_array()) invalid(*list, "a sequence", "connections");
      std::vector<Connection> connections;
      connections.reserve(list->size());
      for (const auto& item : *list) connections.push_back(read_connection(item));
      out.connections = std::move(connections);
    }
    out.memory = r.optional_integer<std::uint64_t>("memory");
    return out;
  });
}

std::string configs_patch_body(const ConfigsPatch& patch) {
  // Starting from an explicit object makes an empty patch come out as {}; a default-made value
  // would be written as null.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (patch.port) body["port"] = *patch.port;
  if (patch.socks_port) body["socks-port"] = *patch.socks_port;
  if (patch.mixed_port) body["mixed-port"] = *patch.mixed_port;
  // Tests presence, not the value, so false is sent too. With only port 7890 and allow_lan false
  // set, the body is {"port":7890,"allow-lan":false}.
  if (patch.allow_lan) body["allow-lan"] = *patch.allow_lan;
  if (patch.mode) body["mode"] = *patch.mode;
  if (patch.log_level) body["log-level"] = *patch.log_level;
  if (patch.ipv6) body["ipv6"] = *patch.ipv6;
  // Indent -1 gives compact text. The replace handler writes U+FFFD for invalid UTF-8, where the
  // default would throw, and nothing in this function catches.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reload_configs_body(std::string_view path) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["path"] = std::string(path);
  body["payload"] = "";
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sets "history" on the caller's object, replacing a value already there. An empty history is
// written as [] because the list starts as an explicit array.
void serialize_delay_history(nlohmann::ordered_json& object, const std::vector<DelayHistory>& history) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& sample : history) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["time"] = sample.time;
    item["delay"] = sample.delay;
    list.push_back(std::move(item));
  }
  object["history"] = std::move(list);
}

nlohmann::ordered_json rule_to_json(const Rule& rule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = rule.type;
  out["payload"] = rule.payload;
  out["proxy"] = rule.proxy;
  // Unlike the fields of a patch, an absent size is written as null, which read_rule reads back as
  // absent. Both branches are wrapped because the conditional needs one common type.
  out["size"] = rule.size ? nlohmann::ordered_json(*rule.size) : nlohmann::ordered_json(nullptr);
  return out;
}


}  // namespace pelio
