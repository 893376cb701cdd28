#pragma once
// Files shipped with the program (the proxy core's geodata, for example) and how they are
// brought into the folder where another part needs them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace pelio {

class AppHandle;

// The shipped file `name`: beside the executable, or, in a development run, under "resources" of
// the source folder named by PELIO_SOURCE_DIR. nullopt when neither exists.
std::optional<std::filesystem::path> resolve_resource_dir(std::string_view name);

// Copies the shipped file `name` into `target_dir` when the target is missing or older than the
// shipped one. Every outcome is logged; nothing is returned and no failure reaches the caller.
void copy_resource_if_newer(const std::shared_ptr<AppHandle>& handle, std::string_view name,
                            const std::filesystem::path& target_dir);

}  // namespace pelio
