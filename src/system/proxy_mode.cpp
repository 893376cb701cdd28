/*
 * Reads and changes the routing mode of the running core through its controller, keeping no copy
 * here. Both setters pass their text through the same parser first, so an unknown mode is turned
 * away before any request is made.
 */
#include "system/proxy_mode.h"

#include "core/manager.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::proxy_mode";

}  // namespace

std::string_view proxy_mode_text(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::Rule: return "rule";
    case ProxyMode::Global: return "global";
    case ProxyMode::Direct: return "direct";
  }
  // Reached only by a value outside the three enumerators, for instance one cast from an integer.
  return "rule";
}

TextResult<ProxyMode> parse_proxy_mode(std::string_view input) {
  // Lower-casing ASCII letters is enough: no other character lower-cases to the ASCII letters
  // of the three names on its own, so full Unicode lower-casing accepts exactly the same texts.
  std::string lowered(input);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Comparing with proxy_mode_text keeps one spelling for both directions: "GLOBAL" is lowered to
  // "global" and matches the second entry.
  for (ProxyMode mode : {ProxyMode::Rule, ProxyMode::Global, ProxyMode::Direct}) {
    if (lowered == proxy_mode_text(mode)) return mode;
  }
  return std::unexpected("Invalid proxy mode: " + std::string(input));
}

Result<std::string> get_proxy_mode() {
  auto configs = core_manager().get_api().get_configs();
  if (!configs) return fail(AppError::message(configs.error().message_text()));
  return configs->mode.value_or("rule");
}

TextResult<void> set_proxy_mode(const std::string& mode) {
  log_info(log_target, "Setting proxy mode: " + mode);
  // The parsed value serves only as a check and is then dropped; the patch below carries the
  // caller's own text.
  if (auto parsed = parse_proxy_mode(mode); !parsed) return std::unexpected(parsed.error());
  ConfigsPatch patch;
  patch.mode = mode;
  if (auto patched = core_manager().get_api().patch_configs(patch); !patched) {
    return std::unexpected(AppError::message(patched.error().message_text()).into_error_text());
  }
  log_info(log_target, "Proxy mode set to: " + mode);
  return {};
}

TextResult<void> set_proxy_mode_android(const std::string& mode) {
  log_info(log_target, "Setting proxy mode (Android file): " + mode);
  // An invalid mode gets the parser's plain text, a valid one the record text below; neither path
  // contacts the core.
  if (auto parsed = parse_proxy_mode(mode); !parsed) return std::unexpected(parsed.error());
  return std::unexpected(AppError::message("set_proxy_mode_android 仅支持 Android").into_error_text());
}

}  // namespace pelio
