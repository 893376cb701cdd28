#include "utils/resource.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "platform/folders.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/private_file.h"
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
  // The core reads these from its folder itself. Only the account's own copy is compared and
  // kept: a file another account left while the folder was open, a link or a pipe is replaced
  // whatever its time, never written through.
  if (!find_own_file(destination).absent()) {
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
    // A fresh file beside it takes the name in one rename.
    const std::filesystem::path copy = destination.string() + ".copying";
    std::error_code e;
    std::filesystem::remove(copy, e);
    std::filesystem::copy_file(*source, copy, std::filesystem::copy_options::none, e);
    if (!e) std::filesystem::rename(copy, destination, e);
    if (e) {
      std::error_code ignored;
      std::filesystem::remove(copy, ignored);
    }
    return e;
  });
  if (copy_error) {
    log_warn(target, "Failed to copy " + file + ": " + copy_error.message());
  } else {
    log_info(target, "Copied " + path_to_text(*source) + " to " + path_to_text(destination));
  }
}

}  // namespace pelio
