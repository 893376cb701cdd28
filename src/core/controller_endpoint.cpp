#include "core/controller_endpoint.h"

#include "config/mihomo/config_files.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/mihomo_config.h"
#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::core::manager";

// Adds a `secret` to the file's top-level mapping; the secret, or none when the file cannot take one.
std::optional<std::string> add_controller_secret(const std::filesystem::path& config) {
  auto text = read_utf8_file(config);
  if (!text) return std::nullopt;
  auto parsed = yaml::parse(*text, config_parse_options());
  if (!parsed || !*parsed || !(**parsed).is_mapping()) return std::nullopt;
  yaml::Node root = std::move(**parsed);
  auto secret = new_controller_secret();
  if (!secret) {
    log_warn(kTarget, "Failed to create a controller secret: " + secret.error());
    return std::nullopt;
  }
  root.set("secret", yaml::Node::string(*secret));
  auto rendered = to_yaml_string(root);
  if (!rendered) return std::nullopt;
  if (auto written = write_text_file(config, *rendered, private_file_mode); !written) {
    log_warn(kTarget, "Failed to add a controller secret to " + path_debug_text(config) + ": " + written.error());
    return std::nullopt;
  }
  log_info(kTarget, "Added a controller secret to " + path_debug_text(config));
  return secret.value();
}

}  // namespace

ControllerEndpoint controller_endpoint_for(const std::filesystem::path& config) {
  ControllerEndpoint endpoint;
  endpoint.port = get_controller_port(config);
  endpoint.base_url = "http://127.0.0.1:" + std::to_string(endpoint.port);
  endpoint.secret = get_controller_secret(config);
  if (!endpoint.secret) endpoint.secret = add_controller_secret(config);
  return endpoint;
}

}  // namespace pelio
