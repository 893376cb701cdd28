#include "core/controller_endpoint.h"

#include <algorithm>
#include <vector>

#include "config/mihomo/config_files.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/ports.h"
#include "config/mihomo/yaml_value.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/private_file.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::core::manager";
constexpr std::uint16_t kDefaultControllerPort = 9090;

std::string base_url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A listening port of the file: where it is written and how to write another in its place.
struct ListenPort {
  std::string_view key;
  std::uint16_t port = 0;
};

// The port of a plain number (or text holding one) from 1 to 65535.
std::optional<std::uint16_t> port_value(const yaml::Node& value) {
  if (auto number = yaml::as_unsigned(value); number && *number >= 1 && *number <= 65535) {
    return static_cast<std::uint16_t>(*number);
  }
  if (yaml::is_string(value)) {
    if (auto port = yaml::parse_port_text(value.text()); port && *port != 0) return port;
  }
  return std::nullopt;
}

// The next port above `busy` that is free now and none of `taken`.
Result<std::uint16_t> free_port_above(std::uint16_t busy, std::string_view key, const std::vector<std::uint16_t>& taken) {
  std::optional<std::uint16_t> found;
  if (busy < 65535) found = find_available_port(static_cast<std::uint16_t>(busy + 1), taken);
  if (!found) {
    return fail(AppError::message("Port " + std::to_string(busy) + " (" + std::string(key) +
                                  ") is in use by another program and no free port was found above it"));
  }
  return *found;
}

// Moves each listening port of `root` that another program holds (or that an earlier one of
// them took) to a free one. The controller goes first: the client talks to it.
Result<void> move_busy_ports(yaml::Node& root, ControllerEndpoint& endpoint) {
  std::vector<std::uint16_t> taken;
  yaml::Node* controller = root.find("external-controller");
  if (controller != nullptr && yaml::is_string(*controller)) {
    const std::string address = controller->text();
    if (const auto port = yaml::port_of_address(address); port && *port != 0) {
      endpoint.port = *port;
      if (!is_port_available(*port)) {
        auto moved = free_port_above(*port, "external-controller", taken);
        if (!moved) return fail(std::move(moved.error()));
        log_warn(kTarget, "Controller port " + std::to_string(*port) + " is in use by another program; using " +
                              std::to_string(*moved));
        endpoint.port = *moved;
        *controller = yaml::Node::string(address.substr(0, address.rfind(':') + 1) + std::to_string(*moved));
      }
      taken.push_back(endpoint.port);
    }
  }
  // The mixed port a move gave the core at an earlier start (or as the configuration was
  // written) stands in for the configured one, which every start asks for again.
  const std::optional<MixedPortMove> earlier_move = last_mixed_port_move();
  std::optional<std::optional<MixedPortMove>> mixed_state;
  for (const std::string_view key : {"mixed-port", "port"}) {
    yaml::Node* value = root.find(key);
    if (value == nullptr) continue;
    const auto port = port_value(*value);
    if (!port) continue;
    const bool mixed = key == "mixed-port";
    const auto is_free = [&](std::uint16_t candidate) {
      return std::ranges::find(taken, candidate) == taken.end() && is_port_available(candidate);
    };
    std::uint16_t wanted = *port;
    std::uint16_t used = *port;
    if (mixed && earlier_move && earlier_move->used == *port && earlier_move->wanted != *port) {
      wanted = earlier_move->wanted;
      if (is_free(wanted)) {
        log_info(kTarget, "mixed-port " + std::to_string(wanted) + " is free again; using it in place of " +
                              std::to_string(*port));
        used = wanted;
      }
    }
    if (used != wanted && !is_free(used)) used = wanted;  // the stand-in port is taken now: move anew
    if (used == wanted && !is_free(used)) {
      auto moved = free_port_above(used, key, taken);
      if (!moved) return fail(std::move(moved.error()));
      log_warn(kTarget, std::string(key) + " " + std::to_string(used) + " is in use by another program; using " +
                            std::to_string(*moved));
      used = *moved;
    }
    if (used != *port) *value = yaml::Node::unsigned_integer(used);
    if (mixed) mixed_state = used != wanted ? std::optional(MixedPortMove{wanted, used}) : std::nullopt;
    if (!endpoint.proxy_port) endpoint.proxy_port = used;
    taken.push_back(used);
  }
  // What the page is told: the move this start made or kept, or none once the configured port is
  // the core's again.
  if (mixed_state) record_mixed_port_move(*mixed_state);
  return {};
}

constexpr std::string_view kReadied[] = {"secret", "external-controller", "mixed-port", "port"};

// The line of a top-level key in a block-style text this client wrote: [begin, end) of the line
// without its line feed.
struct KeyLine {
  std::string_view key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_document_marker(std::string_view line) {
  return line.starts_with("---") || line.starts_with("...") || line.starts_with('%');
}

// The readied keys of `text` as a mapping of their own, each parsed from its line alone, and where
// those lines are; none when the text is not a plain block mapping whose readied keys each hold a
// one-line value (flow style, a document marker, a value on the lines below, a secret missing):
// the whole document is parsed then. A subscription of 100,000 proxies takes seconds to parse and
// write again; its few top-level lines take nothing.
std::optional<std::pair<yaml::Node, std::vector<KeyLine>>> readied_lines(std::string_view text) {
  yaml::Node keys = yaml::Node::mapping();
  std::vector<KeyLine> lines;
  bool first = true;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    const std::size_t next = end + 1;
    const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (!blank && line[0] != '#') {
      if (is_document_marker(line)) return std::nullopt;
      // The first entry shows the document's form: a key at the start of the line.
      if (first && (line[0] == ' ' || line[0] == '\t' || line[0] == '{' || line[0] == '[' || line[0] == '-')) {
        return std::nullopt;
      }
      first = false;
      for (const std::string_view key : kReadied) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        if (keys.find(key) != nullptr) return std::nullopt;  // twice: the core's parse says what it makes of it
        // The value ends with its line: the next non-blank line starts a key of its own.
        std::size_t look = next;
        while (look < text.size()) {
          const std::size_t look_end = std::min(text.find('\n', look), text.size());
          const std::string_view after = text.substr(look, look_end - look);
          if (after.find_first_not_of(" \t\r") != std::string_view::npos) {
            if (after[0] == ' ' || after[0] == '\t') return std::nullopt;
            break;
          }
          look = look_end + 1;
        }
        auto parsed = yaml::parse(line, config_parse_options());
        if (!parsed || !*parsed || !(**parsed).is_mapping()) return std::nullopt;
        const yaml::Node* value = (**parsed).find(key);
        if (value == nullptr || !value->is_scalar()) return std::nullopt;
        keys.set(key, *value);
        lines.push_back(KeyLine{key, at, end});
      }
    }
    at = next;
  }
  if (keys.find("secret") == nullptr) return std::nullopt;
  return std::pair{std::move(keys), std::move(lines)};
}

// `text` with each readied line replaced by its key's value in `keys`.
TextResult<std::string> with_lines_replaced(std::string_view text, const yaml::Node& keys,
                                            const std::vector<KeyLine>& lines) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t copied = 0;
  for (const KeyLine& line : lines) {
    yaml::Node one = yaml::Node::mapping();
    one.set(line.key, *keys.find(line.key));
    auto rendered = to_yaml_string(one);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    while (!rendered->empty() && rendered->back() == '\n') rendered->pop_back();
    out.append(text.substr(copied, line.begin - copied)).append(*rendered);
    copied = line.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<ControllerEndpoint> prepare_config_for_start(const std::filesystem::path& config) {
  ControllerEndpoint endpoint;
  endpoint.port = kDefaultControllerPort;
  endpoint.base_url = base_url_for(endpoint.port);
  const OwnFileRead read = read_own_file(config);
  if (read.found != OwnFileRead::Found::Content) {
    log_warn(kTarget, "Configuration " + path_debug_text(config) + " left as it is: " + read.text);
    return endpoint;
  }
  if (read.text.size() > max_config_file_bytes) return endpoint;  // the core refuses it
  auto lines = readied_lines(read.text);
  yaml::Node root;
  if (lines) {
    root = std::move(lines->first);
  } else {
    auto parsed = yaml::parse(read.text, config_parse_options());
    if (!parsed || !*parsed || !(**parsed).is_mapping()) return endpoint;
    root = std::move(**parsed);
  }

  if (auto moved = move_busy_ports(root, endpoint); !moved) return fail(std::move(moved.error()));
  endpoint.base_url = base_url_for(endpoint.port);

  auto secret = new_controller_secret();
  if (!secret) return fail(AppError::message("Failed to create a controller secret: " + secret.error()));
  root.set("secret", yaml::Node::string(*secret));
  auto rendered = lines ? with_lines_replaced(read.text, root, lines->second) : to_yaml_string(root);
  if (!rendered) return fail(AppError::message("Failed to serialize " + path_debug_text(config) + ": " + rendered.error()));
  if (auto written = write_private_file(config, *rendered); !written) {
    return fail(AppError::message("Failed to write " + path_debug_text(config) + ": " + written.error()));
  }
  endpoint.secret = std::move(*secret);
  return endpoint;
}

}  // namespace pelio
