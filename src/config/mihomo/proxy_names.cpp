/*
 * Reduces a proxy entry to a view of its `name` text, then spots repeats by inserting those views
 * into a set.
 */
#include "config/mihomo/proxy_names.h"

#include "config/mihomo/yaml_value.h"

namespace pelio {

std::optional<std::string_view> core_proxy_name(std::string_view text, std::string_view tag, yaml::ScalarStyle style) {
  if (yaml::scalar_type(text, tag, style) == yaml::ScalarType::Null) return std::nullopt;
  return text;
}

std::optional<std::string_view> core_proxy_name(const yaml::Node& entry) {
  if (!entry.is_mapping()) return std::nullopt;
  const yaml::Node* name = entry.find("name");
  if (name == nullptr || !name->is_scalar()) return std::nullopt;
  return core_proxy_name(name->text(), name->tag(), name->style());
}

bool FirstProxyOfName::keep(std::optional<std::string_view> name) {
  // No name short-circuits before the insert, so nothing is recorded for it: "a", none, "a" gives
  // true, true, false.
  if (!name || seen_.insert(*name).second) return true;
  ++dropped_;
  return false;
}

}  // namespace pelio
