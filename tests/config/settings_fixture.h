#pragma once
// A settings test's world: a temporary data home (XDG_DATA_HOME), the global application handle
// set so the folder functions work, LANG fixed, and shortcuts to the settings files.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"
#include "pelio/build_settings.h"
#include "utils/app_handle.h"

namespace pelio::test {

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { set_global_app_handle(std::make_shared<AppHandle>()); }
  ~SettingsTest() override { set_global_app_handle(nullptr); }

  std::filesystem::path data_dir() const { return home_.data_home() / std::string(build_settings::app_identifier); }
  std::filesystem::path settings_file() const { return data_dir() / "settings.yaml"; }
  std::filesystem::path backup_file() const { return data_dir() / "settings.yaml.bak"; }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  TempDataHome home_;
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
};

}  // namespace pelio::test
