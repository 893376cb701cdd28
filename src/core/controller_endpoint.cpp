#include "core/controller_endpoint.h"

#include <algorithm>
#include <vector>

#include "config/mihomo/config_files.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/ports.h"
#include "config/mihomo/readied_config.h"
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

// The controller the client talks to: 127.0.0.1 at the file's port, or at 9090 where the file
// names none (no controller, no address, port 0, which would have the core pick one). A core
// whose controller listens beyond this computer would be open to the network, however good its
// secret.
void controller_on_loopback(yaml::Node& keys) {
  std::optional<std::uint16_t> port;
  const yaml::Node* written = keys.find("external-controller");
  if (written != nullptr && yaml::is_string(*written)) port = yaml::port_of_address(written->text());
  if (!port || *port == 0) port = kDefaultControllerPort;
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  if (written != nullptr && !(yaml::is_string(*written) && written->text() == address)) {
    log_info(kTarget, "The configuration's controller is set to " + address + ": the core answers on this computer only");
  }
  keys.set("external-controller", yaml::Node::string(address));
}

// The readied keys set for this start: the controller on the loopback, the ports moved off
// those another program holds, a fresh secret (given back).
Result<std::string> ready_keys(yaml::Node& keys, ControllerEndpoint& endpoint) {
  controller_on_loopback(keys);
  if (auto moved = move_busy_ports(keys, endpoint); !moved) return fail(std::move(moved.error()));
  endpoint.base_url = base_url_for(endpoint.port);
  auto secret = new_controller_secret();
  if (!secret) return fail(AppError::message("Failed to create a controller secret: " + secret.error()));
  keys.set("secret", yaml::Node::string(*secret));
  return std::move(*secret);
}

}  // namespace

Result<ControllerEndpoint> prepare_config_for_start(const std::filesystem::path& config) {
  const std::string named = path_debug_text(config);
  const auto refused = [&](const std::string& why) {
    return fail(AppError::message("The core is not started with " + named + ": " + why));
  };
  // Nothing past the limit is read: the core would be handed a file nobody checked.
  const OwnFileRead read = read_own_file(config, {.max_bytes = max_config_file_bytes});
  if (read.found != OwnFileRead::Found::Content) return refused(read.text);

  // A file this process wrote gets its readied lines written anew; any other is parsed whole, so
  // that its top level is exactly what the core's reader takes from it.
  ControllerEndpoint endpoint;
  std::optional<std::string> secret;
  TextResult<CoreConfigText> rendered = std::unexpected(std::string());
  if (auto noted = noted_lines(config, read.text)) {
    auto keys = std::move(noted->keys);
    auto drawn = ready_keys(keys, endpoint);
    if (!drawn) return fail(std::move(drawn.error()));
    rendered = with_lines(read.text, *noted, keys);
    if (rendered) {
      log_debug(kTarget, "Readying " + named + " for the start: its readied lines as this client wrote them");
      secret = std::move(*drawn);
    }
  }
  if (!secret) {
    log_debug(kTarget, "Readying " + named + " for the start: the whole file parsed");
    auto parsed = yaml::parse(read.text, config_parse_options());
    if (!parsed) return refused("it is not valid YAML: " + parsed.error().text());
    auto root = ready_top_level(std::move(*parsed));
    if (!root) return refused(root.error());
    endpoint = ControllerEndpoint{};
    auto drawn = ready_keys(*root, endpoint);
    if (!drawn) return fail(std::move(drawn.error()));
    secret = std::move(*drawn);
    rendered = core_config_text(*root);
  }
  if (!rendered) return fail(AppError::message("Failed to serialize " + named + ": " + rendered.error()));
  if (auto written = write_private_file(config, rendered->text); !written) {
    return fail(AppError::message("Failed to write " + named + ": " + written.error()));
  }
  note_core_config(config, *rendered);
  endpoint.secret = std::move(secret);
  return endpoint;
}

}  // namespace pelio
