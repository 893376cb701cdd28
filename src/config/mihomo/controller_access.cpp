/*
 * Finds the controller's port and secret in the core's configuration, and makes new secrets. Both
 * file lookups read and parse the file anew on each call, and a file that gives no document leads
 * to the fallback port or to no secret. controller_secret_of alone decides what counts as a
 * secret, for whole files and for single lines.
 */
#include "config/mihomo/controller_access.h"

#include <openssl/rand.h>

#include "config/mihomo/config_files.h"
#include "config/mihomo/yaml_value.h"
#include "utils/bytes.h"

namespace pelio {
namespace {

constexpr std::uint16_t fallback_controller_port = 9090;

std::optional<yaml::Node> read_config_root(const std::filesystem::path& config_file) {
  auto text = read_text_file(config_file);
  if (!text) return std::nullopt;
  auto parsed = yaml::parse(*text, config_parse_options());
  // Parsing can fail, or succeed without a document; both must be ruled out before the double
  // dereference below.
  if (!parsed || !*parsed) return std::nullopt;
  return std::move(**parsed);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::uint16_t get_controller_port(const std::filesystem::path& config_file) {
  const auto root = read_config_root(config_file);
  if (!root || !root->is_mapping()) return fallback_controller_port;
  const yaml::Node* controller = root->find("external-controller");
  if (!controller || !yaml::is_string(*controller)) return fallback_controller_port;
  return yaml::port_of_address(controller->text()).value_or(fallback_controller_port);
}

std::optional<std::string> get_controller_secret(const std::filesystem::path& config_file) {
  const auto root = read_config_root(config_file);
  if (!root) return std::nullopt;
  return controller_secret_of(*root);
}

std::optional<std::string> controller_secret_of(const yaml::Node& root) {
  if (!root.is_mapping()) return std::nullopt;
  const yaml::Node* secret = root.find("secret");
  // A blank value counts as no secret, but an accepted one is returned untrimmed. A scalar need
  // not be a string: an unquoted 12345 gives "12345".
  if (!secret || !secret->is_scalar() || yaml::is_null(*secret) || blank(secret->text())) return std::nullopt;
  return secret->text();
}

// Parses only the line that starts with the key, not the whole text. An indented "secret:" is
// skipped because it belongs to a nested mapping, and the first match decides even when it yields
// no secret.
std::optional<std::string> written_controller_secret(std::string_view config_text) {
  constexpr std::string_view key = "secret:";
  std::size_t at = 0;
  while (at < config_text.size()) {
    // The last line may lack a newline, and min() then turns npos into the text's size. In "a:
    // 1\nsecret: x" the lines span 0 to 4 and 5 to 14.
    const std::size_t end = std::min(config_text.find('\n', at), config_text.size());
    const std::string_view line = config_text.substr(at, end - at);
    if (line.starts_with(key)) {
      auto parsed = yaml::parse(line, config_parse_options());
      if (!parsed || !*parsed) return std::nullopt;
      return controller_secret_of(**parsed);
    }
    at = end + 1;
  }
  return std::nullopt;
}

TextResult<std::string> new_controller_secret() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; on any other result the buffer must not be used. The 16
  // bytes become 32 hex digits.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("no random bytes for the controller secret"));
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace pelio
