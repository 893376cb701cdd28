/*
 * Gives a test its own folders and environment values and undoes both on destruction. The old
 * value of a variable is saved before it is overwritten, with nullopt standing for unset, so an
 * unset variable ends up unset again and not empty. The environment belongs to the whole process,
 * so overlapping scopes must end in reverse order.
 */
#include "kit/temp_data_home.h"

#include <cstdlib>
#include <random>
#include <system_error>

#include "utils/bytes.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

fs::path make_unique_dir(const fs::path& parent = fs::temp_directory_path()) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string salt(8, '\0');
    for (auto& c : salt) c = static_cast<char>(random() & 0xFF);
    const fs::path path = parent / ("pelio-test-" + hex_encode(salt));
    std::error_code error;
    // create_directory returns false for a folder that already exists, so only one made by this
    // very call is accepted; otherwise a new name is tried.
    if (fs::create_directory(path, error)) return path;
  }
  std::abort();
}

}  // namespace

TempDir::TempDir() : path_(make_unique_dir()) {}

// The comma expression makes the parent first, since make_unique_dir creates just the last level.
TempDir::TempDir(const std::filesystem::path& parent)
    : path_((fs::create_directories(parent), make_unique_dir(parent))) {}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

TempDataHome::TempDataHome()
    : root_(make_unique_dir()), old_data_(get_env("XDG_DATA_HOME")), old_config_(get_env("XDG_CONFIG_HOME")) {
  fs::create_directories(data_home());
  fs::create_directories(config_home());
  put_env("XDG_DATA_HOME", data_home().string());
  put_env("XDG_CONFIG_HOME", config_home().string());
}

TempDataHome::~TempDataHome() {
  put_env("XDG_DATA_HOME", old_data_);
  put_env("XDG_CONFIG_HOME", old_config_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// old_ is read through name_ because name has been moved from by then; this relies on name_ being
// declared first.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, old_); }

}  // namespace pelio::test
