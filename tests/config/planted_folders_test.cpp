// Folders under the data folder that another account planted (a link into a folder of its own,
// or a folder of its own) before the client's first start: refused, with nothing written through
// them.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/mihomo/mihomo_config.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "kit/temp_data_home.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/logger.h"
#include "utils/private_file.h"
#include "utils/refused_folders.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

class PlantedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root to make";
    other_ = ::getpwnam("nobody");
    if (other_ == nullptr) GTEST_SKIP() << "no account \"nobody\" to plant as";
    set_global_app_handle(std::make_shared<AppHandle>());
    clear_refused_folders();
    data_ = get_app_data_dir().value();
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    // The other account's folder, open to everyone as an attacker would leave it.
    attacker_ = home_.path() / "attacker";
    fs::create_directory(attacker_);
    ASSERT_EQ(::chown(attacker_.c_str(), other_->pw_uid, other_->pw_gid), 0);
    fs::permissions(attacker_, fs::perms::all);
  }
  void TearDown() override {
    clear_refused_folders();
    set_global_app_handle(nullptr);
  }

  bool attacker_folder_empty() const { return fs::is_empty(attacker_); }

  test::TempDataHome home_;
  const passwd* other_ = nullptr;
  fs::path data_;
  fs::path attacker_;
};

TEST_F(PlantedFolders, ALinkOrAForeignFolderIsRefusedForEveryFolderOfTheClient) {
  for (const char* name : {"logs", "mihomo", "webview"}) {
    for (const bool link : {true, false}) {
      const fs::path planted = data_ / name;
      fs::remove_all(planted);
      if (link) {
        fs::create_directory_symlink(attacker_, planted);
      } else {
        fs::create_directory(planted);
        ASSERT_EQ(::chown(planted.c_str(), other_->pw_uid, other_->pw_gid), 0);
      }
      // The folder itself and one below it (webview/data, mihomo/...): both refused.
      for (const fs::path& folder : {planted, planted / "data"}) {
        const auto made = create_private_folder(folder);
        ASSERT_FALSE(made) << folder;
        EXPECT_NE(made.error().find("Refused folder " + planted.string()), std::string::npos) << made.error();
        EXPECT_NE(made.error().find(link ? "a link or not a folder" : "another account"), std::string::npos) << made.error();
      }
      EXPECT_TRUE(attacker_folder_empty()) << name;
      if (!link) {
        EXPECT_TRUE(fs::is_empty(planted)) << name;
      }
    }
  }
}

TEST_F(PlantedFolders, NothingIsWrittenThroughAPlantedLink) {
  fs::create_directory_symlink(attacker_, data_ / "mihomo");
  fs::create_directory_symlink(attacker_, data_ / "logs");
  // The core's configuration with its controller secret.
  MihomoConfig config;
  config.secret = "controller-secret";
  const auto saved = save_mihomo_config(config, data_ / "mihomo" / "config.yaml");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message_text().find("Refused folder"), std::string::npos) << saved.error().message_text();
  // The day log.
  const auto logger = init_logger(LoggerConfig{LogLevel::Info, data_ / "logs", false, false});
  ASSERT_FALSE(logger);
  EXPECT_NE(logger.error().message_text().find("Refused folder"), std::string::npos) << logger.error().message_text();
  EXPECT_TRUE(attacker_folder_empty());
}

// The page asks get_refused_folders at start-up and names each refused folder on the screen: a
// refused log folder is otherwise told only on the terminal, the web view's storage nowhere.
TEST_F(PlantedFolders, EachRefusalReachesThePageThroughItsCommand) {
  Dispatcher dispatcher{std::make_shared<AppState>()};
  const auto ask = [&] {
    auto answer = dispatcher.invoke_and_wait("get_refused_folders", Json::object());
    EXPECT_TRUE(answer && answer->ok);
    return answer ? Json::parse(answer->text) : Json();
  };
  ASSERT_TRUE(create_private_folder(data_ / "webview" / "data"));
  EXPECT_EQ(ask(), Json::array());  // the account's own folders are no refusal

  fs::create_directory_symlink(attacker_, data_ / "logs");
  fs::create_directory(data_ / "mihomo");
  ASSERT_EQ(::chown((data_ / "mihomo").c_str(), other_->pw_uid, other_->pw_gid), 0);
  const auto logger = init_logger(LoggerConfig{LogLevel::Info, data_ / "logs", false, false});
  ASSERT_FALSE(logger);
  MihomoConfig config;
  config.secret = "controller-secret";
  // Every connect tries again: the folder is named once.
  for (int attempt = 0; attempt < 3; ++attempt) ASSERT_FALSE(save_mihomo_config(config, data_ / "mihomo" / "config.yaml"));
  EXPECT_EQ(ask(), Json::parse(R"([{"path": ")" + (data_ / "logs").string() + R"(", "reason": "link"},
                                   {"path": ")" + (data_ / "mihomo").string() + R"(", "reason": "foreign_owner"}])"));
  EXPECT_TRUE(attacker_folder_empty());
  EXPECT_TRUE(fs::is_empty(data_ / "mihomo"));
}

// The desktop's web view makes its folders before the application handle is stored, when the
// folder functions do not know the data folder yet: given the data folder, the walk still
// refuses a link in the middle of the path (mkdir would follow it into the other account's folder).
TEST_F(PlantedFolders, TheDataFolderGivenRefusesALinkBeforeTheHandleIsStored) {
  fs::create_directory_symlink(attacker_, data_ / "webview");
  set_global_app_handle(nullptr);
  const auto made = create_private_folder_below(data_, data_ / "webview" / "data");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("Refused folder " + (data_ / "webview").string() + ": it is a link"), std::string::npos) << made.error();
  EXPECT_TRUE(attacker_folder_empty());
  EXPECT_EQ(refused_folders(), (std::vector<RefusedFolder>{{(data_ / "webview").string(), FolderRefusal::Link}}));
}

TEST_F(PlantedFolders, TheClientsOwnFoldersAreMadeOwnerOnly) {
  fs::create_directory(data_ / "logs");
  fs::permissions(data_ / "logs", fs::perms::all);
  ASSERT_TRUE(create_private_folder(data_ / "logs"));
  ASSERT_TRUE(create_private_folder(data_ / "webview" / "cache"));
  for (const fs::path& folder : {data_ / "logs", data_ / "webview", data_ / "webview" / "cache"}) {
    EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

}  // namespace
}  // namespace pelio
