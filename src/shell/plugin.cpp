/*
 * Keeps the registered plugins, splits command names into plugin and command, and builds the
 * answers plugins give.
 */
#include "shell/plugin.h"

#include <nlohmann/json.hpp>

namespace pelio {

void PluginRegistry::add(std::shared_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

// With duplicate names the first one registered wins. The registry keeps ownership of the returned
// plugin.
Plugin* PluginRegistry::find(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

void PluginRegistry::configure_all(const AppContext& context) const {
  for (const auto& plugin : plugins_) plugin->configure(context);
}

void PluginRegistry::setup_all() const {
  for (const auto& plugin : plugins_) plugin->setup();
}

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& plugin : plugins_) names.emplace_back(plugin->name());
  return names;
}

// Both parts are views into the caller's text, which must outlive them. Only the first bar
// separates: "plugin:a|b|c" gives "a" and "b|c".
std::optional<PluginCommandKey> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommandKey{name.substr(0, bar), name.substr(bar + 1)};
}

CommandAnswer plugin_ok(const Json& value) {
  return {true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The text is passed on as it is, not encoded as JSON like a success value.
CommandAnswer plugin_error(std::string text) { return {false, std::move(text)}; }

}  // namespace pelio
