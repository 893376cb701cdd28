#pragma once
// The framework plugins the pages use that need no window: "opener" (URLs through the
// system's handler, showing a file in the file manager), "notification" (desktop
// notifications), "shell" (links, and the declared side programs its scope admits), "os" (what
// the system is), "share" (the system's sharing, where there is one) and "fs" (files, within
// the folders its scope admits).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_info.h"
#include "shell/plugin.h"
#include "shell/plugin_scopes.h"
#include "shell/system_effects.h"

namespace pelio {

// `url_scope`: the URL patterns open_url admits ("https://*").
std::shared_ptr<Plugin> make_opener_plugin(std::shared_ptr<SystemEffects> effects, std::vector<std::string> url_scope);

std::shared_ptr<Plugin> make_notification_plugin(std::shared_ptr<SystemEffects> effects);

// `path_scope`: the path patterns admitted ("$DOWNLOAD/*"); `variables` resolves their
// variables ("$DOWNLOAD" -> the user's download folder).
std::shared_ptr<Plugin> make_fs_plugin(std::vector<std::string> path_scope,
                                       std::map<std::string, std::filesystem::path> variables);

// What the shell plugin may do: open the links `url_scope` admits (the opener's patterns), and
// run a command of `commands` whose program is one of `side_programs` (the declared external
// binaries, by file name), from `side_program_dir` (the folder beside the executable). Anything
// else is refused, as every program is while `commands` is empty.
struct ShellScope {
  std::vector<std::string> url_scope;
  std::vector<ShellCommandScope> commands;
  std::vector<std::string> side_programs;
  std::filesystem::path side_program_dir;
};

std::shared_ptr<Plugin> make_shell_plugin(std::shared_ptr<SystemEffects> effects, ShellScope scope = {});

// The refusal of a program the shell scope does not admit.
std::string shell_program_refused_text(std::string_view name);

std::shared_ptr<Plugin> make_os_plugin(platform::OsFacts facts = platform::os_facts());

// The answer of every share command on a system without a share sheet.
inline constexpr std::string_view share_unavailable_text = "Sharing is not available on this platform";

std::shared_ptr<Plugin> make_share_plugin();

// The application's own plugins and what they are made from. Their scopes come from the
// application context when the application is built (Plugin::configure).
struct AppPlugins {
  std::shared_ptr<SystemEffects> effects;
  std::map<std::string, std::filesystem::path> fs_variables;  // "$DOWNLOAD" -> the download folder
  std::shared_ptr<Plugin> vpn;
};

// Registers them in the application's order: opener, notification, shell, os, share, fs, vpn.
void register_app_plugins(PluginRegistry& registry, AppPlugins plugins);

// Files larger than this are not read into an answer.
inline constexpr std::uintmax_t fs_read_limit = 64ull * 1024 * 1024;

}  // namespace pelio
