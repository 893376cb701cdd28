#pragma once
// A temporary folder for one test, with XDG_DATA_HOME and XDG_CONFIG_HOME pointing into it for
// the test's life (the client's data and configuration folders follow them on Linux). The
// variables get their earlier values back and the folder is removed on destruction.

#include <filesystem>
#include <optional>
#include <string>

namespace pelio::test {

class TempDataHome {
 public:
  TempDataHome();
  ~TempDataHome();
  TempDataHome(const TempDataHome&) = delete;
  TempDataHome& operator=(const TempDataHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }      // XDG_DATA_HOME
  std::filesystem::path config_home() const { return root_ / "config"; }  // XDG_CONFIG_HOME

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_data_;
  std::optional<std::string> old_config_;
};

// A fresh empty folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  // A folder in `parent` (made when missing) rather than in the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelio::test
