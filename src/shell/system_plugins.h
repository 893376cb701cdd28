#pragma once
// The framework plugins the pages use that need no window: "opener" (URLs through the
// system's handler, showing a file in the file manager), "notification" (desktop
// notifications) and "fs" (files, within the folders its scope admits).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.h"
#include "shell/system_effects.h"

namespace pelio {

// `url_scope`: the URL patterns open_url admits ("https://*").
std::shared_ptr<Plugin> make_opener_plugin(std::shared_ptr<SystemEffects> effects, std::vector<std::string> url_scope);

std::shared_ptr<Plugin> make_notification_plugin(std::shared_ptr<SystemEffects> effects);

// `path_scope`: the path patterns admitted ("$DOWNLOAD/*"); `variables` resolves their
// variables ("$DOWNLOAD" -> the user's download folder).
std::shared_ptr<Plugin> make_fs_plugin(std::vector<std::string> path_scope,
                                       std::map<std::string, std::filesystem::path> variables);

// Files larger than this are not read into an answer.
inline constexpr std::uintmax_t fs_read_limit = 64ull * 1024 * 1024;

}  // namespace pelio
