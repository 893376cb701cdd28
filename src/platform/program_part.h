#pragma once
// Parts of the program kept in files of their own and loaded only by the front door that needs
// them: the desktop window brings a web engine and a toolkit that the headless back end must
// not map.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelio::platform {

// The file name of the part called `name` on this system ("name.so", "name.dll").
std::string program_part_file_name(std::string_view name);

// Loads the part at `path` with every reference resolved at once, so a part that does not fit
// this program fails here with the loader's reason rather than at its first call, and returns
// the address of its function `entry`. The part stays loaded until the process ends.
std::expected<void*, std::string> load_program_part(const std::filesystem::path& path, const char* entry);

}  // namespace pelio::platform
