#pragma once
// The VPN plugin ("plugin:vpn|..."). On phones and TVs it drives the device's VPN service; the
// desktop build is a stub whose 27 commands answer at once with fixed values or refuse with a
// plain "E2002: ..." text, after checking their arguments.

#include <functional>
#include <memory>
#include <string_view>

#include "shell/plugin.h"

namespace pelio {

// Where the plugin's start-up lines go (standard error unless a test takes them).
using PluginLineWriter = std::function<void(std::string_view line)>;

// Builds the plugin; writes its construction line through `write_line`.
std::shared_ptr<Plugin> make_vpn_plugin(PluginLineWriter write_line = {});

}  // namespace pelio
