#include "utils/resource.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "platform/folders.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {
constexpr std::string_view target = "pelio_lib::utils::resource";
}  // namespace

std::optional<std::filesystem::path> resolve_resource_dir(std::string_view name) {
  std::error_code error;
  if (auto folder = platform::executable_folder()) {
    auto candidate = *folder / std::string(name);
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  // Development runs start the program from the build tree; the files then lie in the sources.
  if (const char* source = std::getenv("PELIO_SOURCE_DIR"); source != nullptr && source[0] != '\0') {
    auto candidate = std::filesystem::path(source) / "resources" / std::string(name);
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

void copy_resource_if_newer(const std::shared_ptr<AppHandle>&, std::string_view name,
                            const std::filesystem::path& target_dir) {
  const std::string file(name);
  auto source = resolve_resource_dir(name);
  if (!source) {
    // Said once per run: the file stays missing until someone puts it there, and every start
    // of the core would repeat it.
    static std::mutex warned_lock;
    static std::set<std::string> warned;
    bool first = false;
    {
      std::lock_guard lock(warned_lock);
      first = warned.insert(file).second;
    }
    if (first) {
      log_warn(target, file + " not found in bundle");
    } else {
      log_debug(target, file + " not found in bundle");
    }
    return;
  }
  const auto destination = target_dir / file;
  std::error_code error;
  if (std::filesystem::exists(destination, error)) {
    std::error_code source_error;
    std::error_code target_error;
    const auto source_time = std::filesystem::last_write_time(*source, source_error);
    const auto target_time = std::filesystem::last_write_time(destination, target_error);
    if (source_error || target_error) {
      log_warn(target, file + " exists, skipping (cannot compare times)");
      return;
    }
    if (source_time <= target_time) {
      log_info(target, file + " is up to date");
      return;
    }
    log_info(target, file + " source is newer, updating...");
  }
  const std::error_code copy_error = Runtime::instance().run_blocking([&] {
    std::error_code e;
    std::filesystem::copy_file(*source, destination, std::filesystem::copy_options::overwrite_existing, e);
    return e;
  });
  if (copy_error) {
    log_warn(target, "Failed to copy " + file + ": " + copy_error.message());
  } else {
    log_info(target, "Copied " + path_to_text(*source) + " to " + path_to_text(destination));
  }
}

}  // namespace pelio
