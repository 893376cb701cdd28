// The settings the program must not hold readable (the browser title's product text, the keys
// and the file names): assembled at run time to exactly the values of the settings file, and
// found neither in the generated header nor in the built programs, in either form the settings
// file writes them.

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "pelio/build_settings.h"
#include "utils/bytes.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// The value the test profile gives a setting, as written there.
std::string profile_value(const std::string& name) {
  const std::string text = file_bytes(fs::path(PELIO_SOURCE_DIR) / "cmake/settings/test.cmake");
  std::smatch match;
  const std::regex line("pelio_setting\\(" + name + " \"([^\"]*)\"\\)");
  if (!std::regex_search(text, match, line)) return {};
  return match[1].str();
}

struct ConcealedCase {
  std::string name;
  bool hex;
  std::string assembled;
};

std::vector<ConcealedCase> concealed_settings() {
  namespace bs = build_settings;
  return {
      {"product_short", false, bs::product_short.assemble()},
      {"tray_tooltip_text", false, bs::tray_tooltip_text.assemble()},
      {"subscription_user_agent", false, bs::subscription_user_agent.assemble()},
      {"app_data_file_name", false, bs::app_data_file_name.assemble()},
      {"app_data_fallback_file_name", false, bs::app_data_fallback_file_name.assemble()},
      {"subscription_file_name", false, bs::subscription_file_name.assemble()},
      {"log_line_key", true, bs::log_line_key.assemble()},
      {"app_data_key", true, bs::app_data_key.assemble()},
      {"subscription_header", true, bs::subscription_header.assemble()},
      {"subscription_key", true, bs::subscription_key.assemble()},
  };
}

TEST(ConcealedSettings, AssembleToTheSettingsFilesValues) {
  ASSERT_TRUE(build_settings::is_test_profile) << "the values are compared with the test profile";
  for (const auto& setting : concealed_settings()) {
    const std::string written = profile_value(setting.name);
    ASSERT_FALSE(written.empty()) << setting.name;
    EXPECT_EQ(setting.assembled, setting.hex ? hex_decode(written).value() : written) << setting.name;
  }
  EXPECT_EQ(build_settings::log_line_key.size(), 32U);
  EXPECT_EQ(build_settings::subscription_header.size(), 4U);
}

TEST(ConcealedSettings, AreNotHeldReadable) {
  const fs::path bin = fs::path(PELIO_BINARY_DIR) / "bin";
  std::vector<fs::path> files = {fs::path(PELIO_BINARY_DIR) / "generated/pelio/build_settings.h", bin / "pelio",
                                 bin / "pelio-service"};
  if (fs::exists(bin / "pelio-desktop.so")) files.push_back(bin / "pelio-desktop.so");
  for (const auto& file : files) {
    const std::string bytes = file_bytes(file);
    ASSERT_FALSE(bytes.empty()) << file;
    for (const auto& setting : concealed_settings()) {
      // The product texts are the product's name, which the program shows readable anyway; the
      // browser's title they are assembled into is not held.
      if (setting.name == "tray_tooltip_text") continue;
      const std::string readable = setting.name == "product_short" ? setting.assembled + " Browser" : setting.assembled;
      EXPECT_EQ(bytes.find(readable), std::string::npos) << setting.name << " in " << file;
      if (setting.hex) {
        EXPECT_EQ(bytes.find(profile_value(setting.name)), std::string::npos) << setting.name << " in " << file;
      }
    }
  }
}

}  // namespace
}  // namespace pelio
