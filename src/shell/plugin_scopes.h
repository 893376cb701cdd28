#pragma once
// The argument scopes of the file-system and opener plugins: a path or URL is admitted only
// when it matches one of the patterns the access list gives the plugin.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

// Glob match of the whole text. "*" matches any run of characters and "?" one character;
// with `literal_separator` "*" and "?" stop at "/" and only "**" crosses it.
bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator);

// Opener scope: patterns such as "https://*" ("*" crosses "/").
bool url_in_scope(std::string_view url, std::span<const std::string> patterns);

// File-system scope: patterns such as "$DOWNLOAD/*", whose variables `variables` resolves
// ("$DOWNLOAD" -> the download folder). The path must be absolute; it is compared after
// resolving ".", ".." and symbolic links of the parts that exist, so neither ".." nor a link
// inside the folder leads out of it.
// One entry of the shell plugin's scope: the command `name` runs the side program `program`
// ("mihomo"), with exactly `args`, or with any arguments when `any_args`.
struct ShellCommandScope {
  std::string name;
  std::string program;
  bool any_args = false;
  std::vector<std::string> args;
};

bool path_in_scope(const std::filesystem::path& path, std::span<const std::string> patterns,
                   const std::map<std::string, std::filesystem::path>& variables);

}  // namespace pelio
