#pragma once
// The framework's plugins: groups of commands the pages call as "plugin:" + plugin + "|" +
// command ("plugin:window|minimize"). They never pass through the application's dispatcher;
// the access list decides first whether a page may call them at all.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.h"
#include "lib/dispatcher.h"

namespace pelio {

struct AppContext;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once when the application is built from its context: the plugin takes what the
  // context declares for it (its scope). Plugins are registered before the context exists.
  virtual void configure(const AppContext&) {}
  // Called once when the application sets up its plugins, after all are registered.
  virtual void setup() {}
  // False when the plugin has no such command (`respond` is then never called); otherwise
  // `respond` is called exactly once, now or later.
  virtual bool invoke(std::string_view command, const Json& args, const Caller& caller, Responder respond) = 0;
};

// The plugins of the application in the order they were registered.
class PluginRegistry {
 public:
  void add(std::shared_ptr<Plugin> plugin);
  Plugin* find(std::string_view name) const;
  // Hands the context to every plugin, in registration order.
  void configure_all(const AppContext& context) const;
  // Runs every plugin's setup hook, in registration order.
  void setup_all() const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
};

struct PluginCommandKey {
  std::string_view plugin;
  std::string_view command;
};

// Splits "plugin:NAME|COMMAND"; nothing for a name without the prefix or the separator.
std::optional<PluginCommandKey> parse_plugin_command(std::string_view name);

// Helpers for plugin answers.
CommandAnswer plugin_ok(const Json& value);
CommandAnswer plugin_error(std::string text);

}  // namespace pelio
