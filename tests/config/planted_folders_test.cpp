// Folders under the data folder that another account planted (a link into a folder of its own,
// or a folder of its own) before the client's first start: refused, with nothing written through
// them. The data folder itself too, also as a link to another folder of the user's own: nothing
// is read from it or written into it. And the user's own data folder left open to everyone, where
// another account put settings files of its own: the folder is taken, those files are not.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/encrypted_storage.h"
#include "config/mihomo/custom_rules.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/runtime_config.h"
#include "config/settings/settings_manager.h"
#include "config/settings/settings_yaml.h"
#include "diagnostics/diagnostics.h"
#include "geoip/geoip.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "shell/window_state.h"
#include "state/app_state.h"
#include "state/encrypted_app_data.h"
#include "kit/log_capture.h"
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
  EXPECT_EQ(ask(), Json::parse(R"([{"path": ")" + (data_ / "logs").string() + R"(", "reason": "link", "data_folder": false},
                                   {"path": ")" + (data_ / "mihomo").string() + R"(", "reason": "foreign_owner", "data_folder": false}])"));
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

// Every file a folder holds, by its path inside, with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto inside = fs::relative(entry.path(), folder).string();
    found[inside] = entry.is_regular_file() ? read_file_bytes(entry.path()).value_or("?") : "<folder>";
  }
  return found;
}

// The data folder itself is planted: a link to another folder of the user's own, a link into
// another account's folder, or that account's folder standing there, each holding settings, a
// sign-in, a subscription, a country database and window places of its own. Every reader of the
// client's files finds nothing there, every writer is refused with the folder's name, the
// folder's files stay as they were, and the page hears that it is the data folder.
TEST_F(PlantedFolders, APlantedDataFolderIsNeitherReadNorWritten) {
  const fs::path own = home_.path() / "own";
  UserSettings dark = default_user_settings();
  dark.general.theme_mode = "dark";
  EncryptedAppData signed_in;
  signed_in.credentials = AuthCredentials{"own-token", "own-auth-data", 1};
  const std::string subscription_name = build_settings::subscription_file_name.assemble();
  const std::map<std::string, std::string> own_files = {
      {"settings.yaml", write_user_settings_yaml(dark).value()},
      {build_settings::app_data_file_name.assemble(), xor_base64_encode(encrypted_app_data_to_json(signed_in))},
      {subscription_name, "mixed-port: 7890\nproxies: []\n"},
      {"geoip_app.metadb", "not a database of the client's"},
      {std::string(window_state_file_name), R"({"main": {"x": 321, "y": 123}})"},
  };
  enum class Plant { LinkToOwnFolder, LinkToOtherAccount, OtherAccountsFolder };
  for (const Plant plant : {Plant::LinkToOwnFolder, Plant::LinkToOtherAccount, Plant::OtherAccountsFolder}) {
    SCOPED_TRACE(static_cast<int>(plant));
    clear_refused_folders();
    fs::remove_all(data_);
    fs::remove_all(own);
    fs::create_directory(own);
    for (const auto& [name, bytes] : own_files) ASSERT_TRUE(write_private_file(own / name, bytes));
    fs::path target = data_;
    switch (plant) {
      case Plant::LinkToOwnFolder:
        fs::create_directory_symlink(own, data_);
        target = own;
        break;
      case Plant::LinkToOtherAccount:
        fs::create_directory_symlink(attacker_, data_);
        target = attacker_;
        break;
      case Plant::OtherAccountsFolder:
        fs::create_directory(data_);
        ASSERT_EQ(::chown(data_.c_str(), other_->pw_uid, other_->pw_gid), 0);
        fs::permissions(data_, fs::perms::all);
        break;
    }
    // The other account's folder holds a sign-in, a subscription and settings of its own too, for
    // a load to take or a save to copy into settings.yaml.bak.
    if (plant != Plant::LinkToOwnFolder) {
      for (const auto& [name, bytes] : own_files) ASSERT_TRUE(write_private_file(target / name, bytes));
    }
    const auto before = contents_of(target);
    const std::string refused = "Refused folder " + data_.string();
    const auto names_it = [&](const std::string& text) { return text.find(refused) != std::string::npos; };

    // Settings: none read back, none saved.
    const auto read = read_settings();
    ASSERT_FALSE(read) << "read " << read->general.theme_mode;
    EXPECT_TRUE(names_it(read.error().message_text())) << read.error().message_text();
    auto store = get_settings_manager();
    ASSERT_TRUE(store);
    const auto saved = store->save_settings_to_disk(dark);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message_text().starts_with("Failed to create config directory: " + refused))
        << saved.error().message_text();
    SettingsPatch patch;
    patch.general.emplace().theme_mode = "light";
    EXPECT_FALSE(store->update_settings(patch));
    // The sign-in: not read, not saved.
    AppDataStore app_data;
    EXPECT_EQ(load_credentials(app_data), std::nullopt);
    const auto signed_in_saved = save_credentials(AuthCredentials{"token", "auth", 2}, app_data);
    ASSERT_FALSE(signed_in_saved);
    EXPECT_TRUE(names_it(signed_in_saved.error().message_text())) << signed_in_saved.error().message_text();
    // The subscription: not there to read, not saved, not removed.
    EXPECT_FALSE(subscription_file_exists());
    const auto subscription = load_subscription_file();
    ASSERT_FALSE(subscription);
    EXPECT_TRUE(names_it(subscription.error().message_text())) << subscription.error().message_text();
    EXPECT_FALSE(save_subscription_file("proxies: []\n"));
    EXPECT_TRUE(remove_subscription_file());
    // The core's files: no runtime configuration, no rules, no country database read from there.
    EXPECT_FALSE(generate_runtime_config());
    EXPECT_FALSE(write_custom_rules_file(CustomRules{}));
    const auto database = find_geoip_database();
    EXPECT_TRUE(!database || database->string().find(data_.string()) != 0) << database->string();
    EXPECT_FALSE(save_mihomo_config(MihomoConfig{}, data_ / "mihomo" / "config.yaml"));
    // Window places, logs, the web view's storage.
    EXPECT_EQ(load_window_position(data_ / window_state_file_name, "main"), std::nullopt);
    EXPECT_FALSE(save_window_position(data_ / window_state_file_name, "main", WindowPosition{1, 2}));
    EXPECT_FALSE(init_logger(LoggerConfig{LogLevel::Info, data_ / "logs", false, false}));
    EXPECT_FALSE(copy_recent_logs(10));
    EXPECT_FALSE(create_private_folder_below(data_, data_ / "webview" / "data"));

    EXPECT_EQ(contents_of(target), before);
    const auto reason = plant == Plant::OtherAccountsFolder ? FolderRefusal::ForeignOwner : FolderRefusal::Link;
    EXPECT_EQ(refused_folders(), (std::vector<RefusedFolder>{{data_.string(), reason}}));
    Dispatcher dispatcher{std::make_shared<AppState>()};
    const auto answer = dispatcher.invoke_and_wait("get_refused_folders", Json::object());
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(Json::parse(answer->text),
              Json::parse(R"([{"path": ")" + data_.string() + R"(", "reason": ")" +
                          (reason == FolderRefusal::Link ? "link" : "foreign_owner") + R"(", "data_folder": true}])"));
  }
  fs::remove_all(data_);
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

// When the file at `path` was last read, looked up without reading it.
std::pair<std::int64_t, long> last_read(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_atim.tv_sec, st.st_atim.tv_nsec};
}

// The user's own data folder, left writable by everyone (0777), where another account put
// settings files of its own before the client narrowed the folder and took it. The store reads,
// copies into the backup and moves aside only a regular file of the user's: the planted file (a
// file of that account, or a link to one) is not read (its values are not used, the time it was
// last read stays), not copied into settings.yaml.bak, not set aside as a .corrupt copy; one WARN
// names it, the settings are the defaults, and a change saved over the bridge's way (a load, then
// a save) leaves only the user's own files in the folder.
TEST_F(PlantedFolders, AnotherAccountsSettingsInAnOwnOpenFolderAreNeitherReadCopiedNorMoved) {
  UserSettings steering = default_user_settings();
  steering.proxy.allow_lan = true;
  steering.proxy.mixed_port = 7777;
  const std::string planted_settings = write_user_settings_yaml(steering).value();
  const std::string unusable = "general: [unclosed\n";
  enum class Put { File, Link };
  struct Plant {
    std::string name;  // in the data folder
    Put put;
    std::string bytes;
  };
  struct Case {
    std::string what;
    std::optional<std::string> own_main;  // the user's own settings.yaml beside the planted file
    Plant plant;
    std::string why;  // the WARN's reason
  };
  const std::vector<Case> cases = {
      {"another account's valid settings", std::nullopt, {"settings.yaml", Put::File, planted_settings}, "it belongs to another account"},
      {"another account's unusable settings", std::nullopt, {"settings.yaml", Put::File, unusable}, "it belongs to another account"},
      {"a link to another account's settings", std::nullopt, {"settings.yaml", Put::Link, planted_settings}, "it is a link"},
      {"another account's backup beside an unusable own file", unusable, {"settings.yaml.bak", Put::File, planted_settings},
       "it belongs to another account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    for (const auto& entry : fs::directory_iterator(attacker_)) fs::remove_all(entry.path());
    fs::create_directory(data_);
    fs::permissions(data_, fs::perms::all);
    if (c.own_main) {
      ASSERT_TRUE(write_private_file(data_ / "settings.yaml", *c.own_main));
    }
    // The planted file keeps a name in the other account's folder too (a second name of the same
    // file, or the link's target), so it can be looked at after the store replaced the name in the
    // data folder. Last read before it was last changed: any read since moves that time.
    const fs::path source = attacker_ / c.plant.name;
    ASSERT_TRUE(write_private_file(source, c.plant.bytes));
    ASSERT_EQ(::chown(source.c_str(), other_->pw_uid, other_->pw_gid), 0);
    const std::int64_t now = ::time(nullptr);
    const struct timespec times[2] = {{now - 2 * 86'400, 0}, {now - 86'400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    if (c.plant.put == Put::File) {
      fs::create_hard_link(source, data_ / c.plant.name);
    } else {
      fs::create_symlink(source, data_ / c.plant.name);
    }
    const auto read_before = last_read(source);

    // The desktop's early read of the window's size takes nothing from it either.
    EXPECT_FALSE(read_settings_file(data_ / c.plant.name));
    test::LogCapture logs;
    auto store = get_settings_manager();
    ASSERT_TRUE(store);
    const auto loaded = store->load_settings();
    ASSERT_TRUE(loaded) << loaded.error().message_text();
    EXPECT_EQ(*loaded, default_user_settings());
    std::size_t warned = 0;
    for (const auto& event : logs.events()) {
      warned += event.level == LogLevel::Warn &&
                event.message.starts_with("Refused file " + (data_ / c.plant.name).string() + ": " + c.why);
    }
    EXPECT_EQ(warned, 1u);
    SettingsPatch patch;
    patch.general.emplace().theme_mode = "dark";
    const auto updated = store->update_settings(patch);
    ASSERT_TRUE(updated) << updated.error().message_text();
    EXPECT_EQ(updated->proxy, default_user_settings().proxy);

    // Only the user's own regular files are left, none with the planted bytes; the only copy set
    // aside is the user's own unusable file.
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(data_)) {
      SCOPED_TRACE(entry.path().string());
      struct stat st{};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      const std::string bytes = read_file_bytes(entry.path()).value_or("?");
      EXPECT_NE(bytes, c.plant.bytes);
      if (entry.path().filename().string().starts_with("settings.yaml.corrupt-")) aside.push_back(bytes);
    }
    EXPECT_EQ(aside, c.own_main ? std::vector<std::string>{*c.own_main} : std::vector<std::string>{});
    EXPECT_EQ(read_file_bytes(data_ / "settings.yaml").value_or("?"), write_user_settings_yaml(*updated).value());
    EXPECT_EQ(last_read(source), read_before);
    EXPECT_EQ(read_file_bytes(source).value_or("?"), c.plant.bytes);
  }
  fs::remove_all(data_);
}

// The same open folder with the user's own file in it (an account with umask 002 makes such
// folders): the folder is taken and the file read, used and backed up as ever.
TEST_F(PlantedFolders, TheUsersOwnSettingsInAnOwnOpenFolderAreRead) {
  fs::permissions(data_, fs::perms::all);
  UserSettings dark = default_user_settings();
  dark.general.theme_mode = "dark";
  const std::string own = write_user_settings_yaml(dark).value();
  ASSERT_TRUE(write_private_file(data_ / "settings.yaml", own));
  auto store = get_settings_manager();
  ASSERT_TRUE(store);
  const auto loaded = store->load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, dark);
  EXPECT_TRUE(read_settings_file(data_ / "settings.yaml"));
  SettingsPatch patch;
  patch.proxy.emplace().allow_lan = true;
  ASSERT_TRUE(store->update_settings(patch));
  EXPECT_EQ(read_file_bytes(data_ / "settings.yaml.bak").value_or("?"), own);
  EXPECT_EQ(fs::symlink_status(data_).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace pelio
