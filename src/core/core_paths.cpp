#include <cstdlib>
#include <mutex>

#include "config/mihomo/config_files.h"
#include "core/core_paths.h"
#include "pelio/build_settings.h"
#include "platform/folders.h"
#include "platform/sidecar_process.h"
#include "utils/file.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/private_file.h"
#include "utils/runtime.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pelio_lib::core::commands";
// Names the development checkout's folders: the source folder variable (also used for shipped
// resources) and the build folder below the working folder, where development builds put the core.
constexpr const char* kDevSourceVariable = "PELIO_SOURCE_DIR";
constexpr std::string_view kDevProjectFolder = "build";

std::mutex override_lock;
std::optional<fs::path> program_folder_override;

std::string executable_name() { return "mihomo" + std::string(platform::executable_suffix()); }

std::optional<fs::path> dev_source_folder() {
  const char* value = std::getenv(kDevSourceVariable);
  if (value == nullptr || value[0] == '\0' || !check_utf8(value)) return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::string core_placement_text(const std::filesystem::path& program_folder) {
  const std::string name = executable_name();
  return "Put the proxy core, a mihomo build for this machine named " + name + ", beside the program: " +
         path_to_utf8(program_folder / name) + ". In a checkout that is build/bin/" + name +
         "; installed, lib/pelio/" + name + " (/usr/lib/pelio/" + name + " for the package).";
}

void set_program_folder_override(std::optional<fs::path> folder) {
  std::lock_guard lock(override_lock);
  program_folder_override = std::move(folder);
}

BinarySearch default_binary_search(BinarySearchForm form) {
  BinarySearch search;
  search.form = form;
  {
    std::lock_guard lock(override_lock);
    search.program_folder = program_folder_override;
  }
  if (!search.program_folder) search.program_folder = platform::executable_folder();
  // Only a development build looks into the data folder, the checkout or the working folder: a
  // release runs no executable from a place any local program can write to.
  search.development = build_settings::is_test_profile;
  return search;
}

Result<fs::path> find_mihomo_binary(BinarySearchForm form) { return find_mihomo_binary_with(default_binary_search(form)); }

Result<fs::path> find_mihomo_binary_with(const BinarySearch& search) {
  if (!search.program_folder) return fail(AppError::message("Failed to get exe path: the program's own path cannot be read"));
  if (search.program_folder->empty()) return fail(AppError::message("Failed to get exe directory"));
  const fs::path& folder = *search.program_folder;
  const std::string name = executable_name();
  const fs::path primary[] = {folder / name, folder / "sidecar" / name, folder / "bin" / name,
                              folder / "../Resources" / name, folder / "../Resources/bin" / name};
  for (const auto& candidate : primary) {
    if (path_exists(candidate)) {
      log_info(kTarget, "Found Mihomo binary at: " + path_debug_text(candidate));
      return candidate;
    }
  }

  std::optional<fs::path> data_candidate;
  if (search.development) {
    auto data = get_app_data_dir();
    if (!data && search.form == BinarySearchForm::Commands) return fail(data.error());
    if (data) {
      data_candidate = *data / "bin" / name;
      if (path_exists(*data_candidate)) {
        log_info(kTarget, "Found Mihomo binary at (dev data dir): " + path_debug_text(*data_candidate));
        return *data_candidate;
      }
    }
    if (auto source = dev_source_folder()) {
      const fs::path candidate = *source / "bin" / name;
      if (path_exists(candidate)) {
        log_info(kTarget, "Found Mihomo binary at (dev " + std::string(kDevProjectFolder) + "/bin): " + path_debug_text(candidate));
        return candidate;
      }
    }
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (!error) {
      for (const auto& candidate : {cwd / kDevProjectFolder / "bin" / name, cwd / "bin" / name}) {
        if (path_exists(candidate)) {
          log_info(kTarget, "Found Mihomo binary at (cwd): " + path_debug_text(candidate));
          return candidate;
        }
      }
    }
  }

  log_error(kTarget, "Mihomo binary not found. Searched paths:");
  auto list = [](const fs::path& candidate) {
    log_error(kTarget, "  - " + path_debug_text(candidate) + " (exists: " + (path_exists(candidate) ? "true" : "false") + ")");
  };
  for (const auto& candidate : primary) list(candidate);
  if (search.form == BinarySearchForm::Commands && data_candidate) list(*data_candidate);
  return fail(AppError::core_binary_not_found(core_placement_text(folder)));
}

Result<fs::path> get_config_path() {
  auto data = get_app_data_dir();
  if (!data) return fail(data.error());
  // Only a file of the account's own is a configuration to start or reload the core with: what
  // another account left in a folder that was open counts as none (the start's own write
  // replaces it), and the core never reads it.
  const fs::path runtime = *data / "runtime.yaml";
  if (own_file_exists(runtime)) {
    log_info(kTarget, "Using runtime config: " + path_debug_text(runtime));
    return runtime;
  }
  const fs::path subscription = *data / build_settings::subscription_file_name.assemble();
  if (own_file_exists(subscription)) {
    log_info(kTarget, "Using subscription config: " + path_debug_text(subscription));
    return subscription;
  }
  auto again = get_app_data_dir();
  if (!again) return fail(again.error());
  return *again / "mihomo" / "config.yaml";
}

Result<void> check_config_for_core(const fs::path& config) {
  const OwnFileRead found = Runtime::instance().run_blocking([&] { return find_own_file(config); });
  // What the account's own but no file (a folder) is left for the core to report.
  if (!found.absent()) return {};
  // The refusal was told as it was met.
  if (found.found == OwnFileRead::Found::Refused) return fail(AppError::message(found.text));
  log_error(kTarget, "Config file not found: " + path_debug_text(config));
  return fail(AppError::config_text(path_to_text(config)));
}

bool clear_core_folder(const fs::path& folder) {
  auto data = get_app_data_dir();
  if (!data) return false;
  // Only the data folder and what is in it are the client's to clear: a configuration given from
  // anywhere else (a shared folder) leaves its folder as it is.
  const fs::path inside = folder.lexically_normal().lexically_relative(data->lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return false;
  return Runtime::instance().run_blocking([&] { return remove_foreign_entries(folder); });
}

}  // namespace pelio
