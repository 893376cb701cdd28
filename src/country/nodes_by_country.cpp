#include "country/nodes_by_country.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "config/mihomo/proxy_names.h"
#include "country/country_index.h"
#include "utils/log.h"
#include "utils/yaml_scalar.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::config::country";
constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
constexpr std::string_view int_tag = "tag:yaml.org,2002:int";

// What the grouping reads of a field: its value when that is a scalar. A missing field, or one
// whose value is a list or a mapping, has none.
struct Scalar {
  std::string_view text;
  std::string_view tag;
  yaml::ScalarStyle style = yaml::ScalarStyle::Plain;
};

std::optional<Scalar> scalar_of(const yaml::Node* node) {
  if (node == nullptr || !node->is_scalar()) return std::nullopt;
  return Scalar{node->text(), node->tag(), node->style()};
}

// The text of a scalar that YAML reads as a string: quoted or block scalars, `!!str`, and plain
// scalars that are not null, a flag or a number. Anything else (numbers, other tags, lists) is not.
std::optional<std::string_view> string_value(const std::optional<Scalar>& value) {
  if (!value) return std::nullopt;
  if (!value->tag.empty()) return value->tag == str_tag ? std::optional<std::string_view>(value->text) : std::nullopt;
  if (value->style != yaml::ScalarStyle::Plain) return value->text;
  const std::string_view s = value->text;
  if (s.empty() || yaml::is_null_text(s) || yaml::flag_text(s) || yaml::integer_text(s) || yaml::is_float_text(s)) {
    return std::nullopt;
  }
  return s;
}

// A port: a non-negative integer that fits 16 bits. Anything else, a larger number included,
// shows as 0 rather than as its low bits, which would name some unrelated port.
std::uint16_t port_value(const std::optional<Scalar>& value) {
  if (!value) return 0;
  if (!value->tag.empty() ? value->tag != int_tag : value->style != yaml::ScalarStyle::Plain) return 0;
  const auto parsed = yaml::integer_text(value->text);
  if (!parsed || parsed->overflow || (parsed->negative && parsed->magnitude != 0) || parsed->magnitude > 65535) return 0;
  return static_cast<std::uint16_t>(parsed->magnitude);
}

AppError runtime_error(std::string details) { return AppError::message(std::move(details)); }
AppError no_nodes_error() { return runtime_error("订阅中没有节点"); }
AppError parse_error(const yaml::Error& error) { return runtime_error("解析订阅失败: " + error.text()); }

// The fields of a proxy entry that the list shows.
enum class Field : std::uint8_t { None, Name, Type, Server, Port };

constexpr std::pair<std::string_view, Field> entry_fields[] = {
    {"name", Field::Name}, {"type", Field::Type}, {"server", Field::Server}, {"port", Field::Port}};

// An entry with none of its fields: what the list shows for an entry that is no mapping.
CountryNode entry_without_fields() {
  CountryNode node;
  node.name = "Unknown";
  node.protocol = "unknown";
  return node;
}

// An entry as it is read: the node the list shows, and the name the core knows it by, which
// decides whether the core gets it at all (its text lives in the grouper's store).
struct EntryRead {
  CountryNode node = entry_without_fields();
  std::optional<std::string_view> core_name;
};

// Groups nodes in order of first appearance; sorted by size at the end.
class Grouper {
 public:
  Grouper() : index_(CountryIndex::instance()), texts_(std::make_unique<std::pmr::monotonic_buffer_resource>()) {}

  // A field's value in the node: its text (copied into the store) when it holds one, its default
  // otherwise.
  void set_field(EntryRead& entry, Field field, const std::optional<Scalar>& value) {
    CountryNode& node = entry.node;
    switch (field) {
      case Field::Name: set_name(entry, value); break;
      case Field::Type: node.protocol = text_or(value, "unknown"); break;
      case Field::Server: node.server = text_or(value, ""); break;
      case Field::Port: node.port = port_value(value); break;
      case Field::None: break;
    }
  }

  // Lists the entry unless an earlier one has its name: the core holds only that earlier one, and
  // a second row of the name would select it while showing another server, port and protocol.
  void add(const EntryRead& entry) {
    if (!first_of_name_.keep(entry.core_name)) return;
    CountryNode node = entry.node;
    const CountryEntry& country = index_.match(node.name);
    node.country_code = country.code;
    auto [group, added] = group_of_.try_emplace(&country, groups_.size());
    if (added) groups_.emplace_back(&country, std::deque<CountryNode>{});
    auto [stat, new_protocol] = stat_of_.try_emplace(node.protocol, result_.protocol_stats.size());
    if (new_protocol) result_.protocol_stats.push_back(ProtocolStat{node.protocol, 0});
    ++result_.protocol_stats[stat->second].count;
    groups_[group->second].second.push_back(node);
    ++result_.total_count;
  }

  NodesByCountryResult finish() && {
    log_info(log_target, "Grouped into " + std::to_string(groups_.size()) + " countries, total " +
                             std::to_string(result_.total_count) + " nodes");
    std::stable_sort(groups_.begin(), groups_.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    std::stable_sort(result_.protocol_stats.begin(), result_.protocol_stats.end(),
                     [](const ProtocolStat& a, const ProtocolStat& b) { return a.count > b.count; });
    result_.countries.reserve(groups_.size());
    result_.nodes_by_country.reserve(groups_.size());
    for (auto& [country, nodes] : groups_) {
      result_.countries.push_back(CountryItem{country->code, country->name, country->flag});
      result_.nodes_by_country.emplace_back(country->code, std::move(nodes));
    }
    result_.texts = std::move(texts_);
    return std::move(result_);
  }

 private:
  // The name shown is a text's only ("Unknown" for `name: 1`), but the core knows any scalar's.
  void set_name(EntryRead& entry, const std::optional<Scalar>& value) {
    const auto shown = string_value(value);
    entry.node.name = shown ? keep(*shown) : "Unknown";
    const auto core = value ? core_proxy_name(value->text, value->tag, value->style) : std::nullopt;
    if (!core) entry.core_name.reset();
    else entry.core_name = shown ? entry.node.name : keep(*core);
  }

  std::string_view text_or(const std::optional<Scalar>& value, std::string_view fallback) {
    const auto text = string_value(value);
    return text ? keep(*text) : fallback;
  }

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    auto* copy = static_cast<char*>(texts_->allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  const CountryIndex& index_;
  std::unique_ptr<std::pmr::monotonic_buffer_resource> texts_;
  NodesByCountryResult result_;
  std::vector<std::pair<const CountryEntry*, std::deque<CountryNode>>> groups_;
  std::unordered_map<const CountryEntry*, std::size_t> group_of_;
  std::unordered_map<std::string_view, std::size_t> stat_of_;  // keys: texts of the store
  FirstProxyOfName first_of_name_;                              // names: texts of the store
};

void log_found(std::size_t count) {
  log_info(log_target, "Found " + std::to_string(count) + " proxies in subscription");
}

// Groups the proxy list straight from the parser's events, keeping nothing of the document but
// the four fields of each entry. The fields are found as the tree's lookups find them: the root
// mapping's `proxies` key, each entry's `name`, `type`, `server` and `port` keys (scalar keys by
// their text; the parse refuses a key written twice). An alias stops it: its content is a copy
// of an earlier node, which only the tree keeps.
class ProxyListReader final : public yaml::EventHandler {
 public:
  bool on_event(const yaml::Event& event) override {
    using Type = yaml::Event::Type;
    if (event.type == Type::Alias) return false;
    if (event.type == Type::End) {
      const Frame frame = frames_.back();
      frames_.pop_back();
      if (frame.role == Role::Entry) add_entry();
      completed();
      return true;
    }
    const bool collection = event.type != Type::Scalar;
    Role role = Role::Other;
    if (frames_.empty()) {
      if (event.type == Type::MappingStart) role = Role::Root;
    } else {
      Frame& parent = frames_.back();
      const bool key = parent.mapping && parent.children % 2 == 0;
      switch (parent.role) {
        case Role::Root:
          if (key) {
            parent.pending = !collection && !proxies_seen_ && event.text == "proxies";
          } else if (parent.pending) {
            proxies_seen_ = true;
            if (event.type == Type::SequenceStart) {
              role = Role::List;
              list_ = true;
            }
          }
          break;
        case Role::List:
          entry_ = EntryRead{};
          entry_seen_ = 0;
          if (collection) role = Role::Entry;
          else add_entry();
          break;
        case Role::Entry:
          if (key) {
            parent.field = collection ? Field::None : field_of(event.text);
            parent.pending = parent.field != Field::None;
          } else if (parent.pending) {
            entry_seen_ |= bit(parent.field);
            const auto value = collection ? std::nullopt : std::optional<Scalar>(Scalar{event.text, event.tag, event.style});
            grouper_.set_field(entry_, parent.field, value);
          }
          break;
        case Role::Other: break;
      }
    }
    if (collection) frames_.push_back(Frame{role, event.type == Type::MappingStart});
    else completed();
    return true;
  }

  bool has_list() const { return list_; }
  std::size_t count() const { return count_; }
  Grouper& grouper() { return grouper_; }

 private:
  enum class Role : std::uint8_t { Root, List, Entry, Other };
  struct Frame {
    Role role = Role::Other;
    bool mapping = false;
    std::size_t children = 0;
    // In a mapping whose values are wanted: the key just read names one (the root's
    // `proxies`, an entry's fields).
    bool pending = false;
    Field field = Field::None;
  };

  static unsigned bit(Field field) { return 1u << static_cast<unsigned>(field); }

  // The field a key names, unless an earlier key of the entry named it already.
  Field field_of(std::string_view key) const {
    for (const auto& [name, field] : entry_fields) {
      if (key == name) return (entry_seen_ & bit(field)) == 0 ? field : Field::None;
    }
    return Field::None;
  }

  // A node of the collection around it is complete.
  void completed() {
    if (frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.mapping && parent.children % 2 != 0) parent.pending = false;
    ++parent.children;
  }

  void add_entry() {
    grouper_.add(entry_);
    ++count_;
  }

  std::vector<Frame> frames_;
  bool proxies_seen_ = false;
  bool list_ = false;
  EntryRead entry_;
  unsigned entry_seen_ = 0;
  std::size_t count_ = 0;
  Grouper grouper_;
};

}  // namespace

Result<NodesByCountryResult> group_nodes_by_country(std::string_view subscription_yaml) {
  ProxyListReader reader;
  const auto read = yaml::read_events(subscription_yaml, reader);
  if (!read) return fail(parse_error(read.error()));
  if (*read == yaml::ReadEnd::Stopped) {
    const auto parsed = yaml::parse(subscription_yaml);
    if (!parsed) return fail(parse_error(parsed.error()));
    return group_nodes_by_country(*parsed);
  }
  if (!reader.has_list()) return fail(no_nodes_error());
  log_found(reader.count());
  return std::move(reader.grouper()).finish();
}

Result<NodesByCountryResult> group_nodes_by_country(const std::optional<yaml::Node>& root) {
  const yaml::Node* proxies = root && root->is_mapping() ? root->find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_sequence()) return fail(no_nodes_error());

  const auto& items = proxies->items();
  log_found(items.size());
  Grouper grouper;
  for (const yaml::Node& item : items) {
    EntryRead entry;
    if (item.is_mapping()) {
      for (const auto& [name, field] : entry_fields) grouper.set_field(entry, field, scalar_of(item.find(name)));
    }
    grouper.add(entry);
  }
  return std::move(grouper).finish();
}

}  // namespace pelio
