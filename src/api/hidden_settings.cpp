/*
 * Turns the hex texts of the build settings back into usable strings. Each call decodes anew and
 * returns its own string, so nothing readable is kept in a static. The compile-time checks fix
 * most lengths, at two hex digits per byte: 11 characters take 22 digits.
 */
#include "api/hidden_settings.h"

#include "pelio/build_settings.h"
#include "utils/bytes.h"

namespace pelio {
namespace {

static_assert(build_settings::hidden_settings_mask.size() == 64, "hidden_settings_mask: 32 bytes as hex");
static_assert(build_settings::oss_links_key.size() == 64, "oss_links_key: 32 bytes as hex");
static_assert(build_settings::oss_links_nonce.size() == 24, "oss_links_nonce: 12 bytes as hex");
static_assert(build_settings::panel_user_agent.size() == 22, "panel_user_agent: 11 characters");
static_assert(build_settings::probe_path.size() == 36, "probe_path: 18 characters");
static_assert(build_settings::guest_config_path.size() == 36, "guest_config_path: 18 characters");

// Gives an empty string when either text is not valid hex, a case the length checks cannot catch,
// so a caller sees an empty setting and no error.
std::string unmask(std::string_view hex) {
  const auto mask = hex_decode(build_settings::hidden_settings_mask);
  const auto masked = hex_decode(hex);
  if (!mask || !masked) return {};
  return xor_with_key(*masked, *mask);
}

}  // namespace

std::string hidden_oss_links_sealed() { return unmask(build_settings::oss_links_sealed); }
std::string hidden_oss_links_key() { return unmask(build_settings::oss_links_key); }
std::string hidden_oss_links_nonce() { return hex_decode(build_settings::oss_links_nonce).value_or(std::string{}); }
std::string panel_user_agent() { return unmask(build_settings::panel_user_agent); }
std::string probe_path() { return unmask(build_settings::probe_path); }
std::string guest_config_path() { return unmask(build_settings::guest_config_path); }
bool build_settings_is_test_profile() { return build_settings::is_test_profile; }

}  // namespace pelio
