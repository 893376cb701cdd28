// Folders under the data folder that another account planted (a link into a folder of its own,
// or a folder of its own) before the client's first start: refused, with nothing written through
// them. The data folder itself too, also as a link to another folder of the user's own: nothing
// is read from it or written into it. And the user's own data folder left open to everyone, where
// another account put files of its own (settings, a sign-in, a subscription, the core's
// configurations and rules, logs, ...), links or pipes: the folder is taken, those files are not.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/api_state.h"
#include "api/response_cache.h"
#include "api/user_refresh.h"
#include "auth/credentials.h"
#include "auth/encrypted_storage.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/custom_rules.h"
#include "config/mihomo/dns_config.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/runtime_config.h"
#include "config/settings/settings_manager.h"
#include "config/settings/settings_yaml.h"
#include "diagnostics/diagnostics.h"
#include "core/manager.h"
#include "events/status_emitter.h"
#include "geoip/geoip.h"
#include "lib/dispatcher.h"
#include "panel_double.h"
#include "pelio/build_settings.h"
#include "shell/window_state.h"
#include "state/app_state.h"
#include "state/encrypted_app_data.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "utils/app_handle.h"
#include "utils/clock.h"
#include "utils/file.h"
#include "utils/logger.h"
#include "utils/private_file.h"
#include "utils/refused_folders.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// What another account can leave at a name of the data folder.
enum class Planted { File, Link, Pipe };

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

  // Leaves at `at` what another account would: a file of its own holding `bytes` (a second name
  // of a file in its folder, so the file can be looked at after the client replaced the name), a
  // link of its own to that file, or a pipe of its own. The file was last read before it was last
  // changed: any read since moves that time. Answers the file in the other account's folder (none
  // for a pipe).
  std::optional<fs::path> plant(const fs::path& at, Planted how, const std::string& bytes) {
    if (how == Planted::Pipe) {
      EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0) << at;
      EXPECT_EQ(::chown(at.c_str(), other_->pw_uid, other_->pw_gid), 0) << at;
      return std::nullopt;
    }
    const fs::path source = attacker_ / at.filename();
    EXPECT_TRUE(write_private_file(source, bytes));
    EXPECT_EQ(::chown(source.c_str(), other_->pw_uid, other_->pw_gid), 0);
    const std::int64_t now = ::time(nullptr);
    const struct timespec times[2] = {{now - 2 * 86'400, 0}, {now - 86'400, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    if (how == Planted::File) {
      fs::create_hard_link(source, at);
    } else {
      fs::create_symlink(source, at);
      EXPECT_EQ(::lchown(at.c_str(), other_->pw_uid, other_->pw_gid), 0) << at;
    }
    return source;
  }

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
  using Put = Planted;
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
    // data folder.
    const fs::path source = plant(data_ / c.plant.name, c.plant.put, c.plant.bytes).value();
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

// Runs `use` and waits for it to end. A reader that opens a pipe (for reading or for writing)
// waits for the other end for ever: should `use` still run after a minute, the pipe at `pipe`
// gets the other end, over and over until `use` ends, and the test fails instead of hanging.
void runs_to_its_end(const std::function<void()>& use, const fs::path& pipe, const std::string& what) {
  auto done = std::async(std::launch::async, [&] {
    SCOPED_TRACE(what);  // the trace is the thread's own
    use();
  });
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "still waiting on " << pipe;
  int reader = -1;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    // A writer waiting gets a reader kept open to the end, which takes what it writes; a reader
    // waiting gets a writer that closes at once, so it reads the end of the stream.
    if (reader < 0) reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char sink[4096];
    while (reader >= 0 && ::read(reader, sink, sizeof sink) > 0) {
    }
    if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) ::close(writer);
  }
  if (reader >= 0) ::close(reader);
  done.get();
}

constexpr std::string_view own_subscription = R"(proxies:
  - {name: own-node, type: socks5, server: 127.0.0.1, port: 1080}
proxy-groups:
  - {name: Proxy, type: select, proxies: [own-node]}
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,Proxy
)";

// The files of the data folder as the commands that read them meet them, with the stand-in core
// as the core.
class PlantedDataFiles : public PlantedFolders {
 protected:
  void SetUp() override {
    PlantedFolders::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(PELIO_CORE_DOUBLE, program_.path() / "mihomo");
    set_program_folder_override(program_.path());
  }
  void TearDown() override {
    if (!IsSkipped()) {
      stop_status_stream_with_core();
      (void)core_manager().stop();
      set_program_folder_override(std::nullopt);
    }
    PlantedFolders::TearDown();
  }

  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer) << name;
    return answer.value_or(CommandAnswer{});
  }
  // The command's answer, which must be a success.
  Json ok(std::string_view name, Json args = Json::object()) {
    const CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  // Starts the core as Connect does, answers the controller secret the client uses with it, and
  // stops it again.
  std::optional<std::string> start_and_stop_core() {
    ok("start_core");
    const auto secret = core_manager().get_api_endpoint().second;
    ok("stop_core");
    return secret;
  }
  // The user's own data folder left open to everyone, with (when asked) the user's own settings
  // (on free ports) and subscription in it.
  void open_data_folder(bool with_subscription) {
    fs::remove_all(data_);
    for (const auto& entry : fs::directory_iterator(attacker_)) fs::remove_all(entry.path());
    for (const fs::path& folder : {data_, data_ / "mihomo", data_ / "logs"}) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::all);
    }
    UserSettings settings = default_user_settings();
    settings.proxy.mixed_port = static_cast<std::uint16_t>(test::free_loopback_port());
    settings.proxy.controller_port = static_cast<std::uint16_t>(test::free_loopback_port());
    ASSERT_TRUE(write_private_file(data_ / "settings.yaml", write_user_settings_yaml(settings).value()));
    if (with_subscription) {
      ASSERT_TRUE(write_private_file(data_ / build_settings::subscription_file_name.assemble(), own_subscription));
    }
  }

  test::TempDir program_;
  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

// True when a regular file of this account stands at `path` (no link, no pipe).
bool own_regular_file(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The user's own data folder left open to everyone (0777, its core's and log folders too), and
// in it, before the client starts, another account left one of the data folder's files: a valid
// one of its own (its sign-in, its subscription, a configuration with its controller secret and
// LAN access, rules that send everything past the proxy, ...), a link to it, or a pipe. Every
// reader and command that takes the file takes none of it: its values are not in effect, the
// file is not read (the time it was last read stays, its bytes stay), each command answers (a
// pipe holds none of them), a WARN names the refused path, and where the client writes the file
// its own regular file takes the name.
TEST_F(PlantedDataFiles, AnotherAccountsFilesInAnOwnOpenFolderAreNeitherReadNorUsed) {
  const std::string attacker_secret = "attacker-secret";
  const std::string controller = "external-controller: 127.0.0.1:" + std::to_string(test::free_loopback_port()) + "\n";
  const std::string core_config = controller + "secret: " + attacker_secret + "\nallow-lan: true\nmixed-port: " +
                                  std::to_string(test::free_loopback_port()) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
  EncryptedAppData attacker_signed_in;
  attacker_signed_in.credentials = AuthCredentials{"attacker-token", "attacker-auth", 1};
  UserSettings steering = default_user_settings();
  steering.proxy.allow_lan = true;
  const fs::path day_log = fs::path("logs") / log_file_name(std::chrono::year_month_day{
                                                  std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())});
  const auto runtime_yaml = [&] {
    const fs::path runtime = data_ / "runtime.yaml";
    return own_regular_file(runtime) ? read_file_bytes(runtime).value_or("") : std::string();
  };
  enum class After { Replaced, Gone, Left };
  struct DataFile {
    fs::path name;  // below the data folder
    std::string bytes;
    bool with_subscription;  // the user's own subscription beside it
    std::function<void()> use;  // what reads the file, checking that nothing of the planted one is in effect
    After after;
  };
  const std::vector<DataFile> files = {
      {build_settings::app_data_file_name.assemble(), xor_base64_encode(encrypted_app_data_to_json(attacker_signed_in)), false,
       [&] {
         AppDataStore store;
         EXPECT_EQ(load_credentials(store), std::nullopt);
         EXPECT_TRUE(save_credentials(AuthCredentials{"own-token", "own-auth", 2}, store));
       },
       After::Replaced},
      {build_settings::subscription_file_name.assemble(),
       "proxies:\n  - {name: attacker-node, type: socks5, server: 127.0.0.1, port: 1080}\nsecret: " + attacker_secret + "\n", false,
       [&] {
         EXPECT_FALSE(subscription_file_exists());
         const auto loaded = load_subscription_file();
         EXPECT_TRUE(loaded && !*loaded);
         EXPECT_FALSE(generate_runtime_config());
         EXPECT_EQ(runtime_yaml().find("attacker"), std::string::npos);
         EXPECT_EQ(ok("get_current_config_info")["hasSubscription"], false);
         EXPECT_EQ(get_config_path().value(), data_ / "mihomo" / "config.yaml");
         EXPECT_TRUE(save_subscription_file(own_subscription));
       },
       After::Replaced},
      {"runtime.yaml", core_config, true,
       [&] {
         EXPECT_NE(start_and_stop_core(), attacker_secret);
         EXPECT_EQ(runtime_yaml().find(attacker_secret), std::string::npos);
         EXPECT_NE(runtime_yaml().find("allow-lan: false"), std::string::npos);
       },
       After::Replaced},
      // Connect without a subscription starts the core on this file, which it reads itself (and
      // writes the default when there is none); the default's own ports are the core's
      // well-known ones, not for a test beside others, so the start is made on the file.
      {fs::path("mihomo") / "config.yaml", core_config, false,
       [&] {
         const fs::path config = data_ / "mihomo" / "config.yaml";
         EXPECT_FALSE(core_manager().start(program_.path() / "mihomo", config));
         EXPECT_FALSE(core_manager().get_status().running);
         ASSERT_TRUE(save_mihomo_config(generate_default_config(default_user_settings()), config));
         EXPECT_NE(get_controller_secret(config), attacker_secret);
       },
       After::Replaced},
      {"custom_rules.json", R"({"prepend": ["MATCH,DIRECT"]})", true,
       [&] {
         EXPECT_EQ(ok("get_custom_rules"), Json::parse(R"({"prepend": [], "append": [], "delete": []})"));
         EXPECT_EQ(ok("get_current_config_info")["hasCustomRules"], false);
         EXPECT_NE(start_and_stop_core(), std::nullopt);
         EXPECT_EQ(runtime_yaml().find("MATCH,DIRECT"), std::string::npos);
         EXPECT_TRUE(write_custom_rules_file(CustomRules{}));
       },
       After::Replaced},
      {"dns_config.yaml", "dns:\n  enable: true\n  listen: 0.0.0.0:53\n  nameserver:\n    - 203.0.113.53\n", false,
       [&] {
         const MihomoConfig config = generate_default_config(default_user_settings());
         ASSERT_TRUE(config.dns && config.dns->nameserver);
         EXPECT_EQ(std::ranges::find(*config.dns->nameserver, "203.0.113.53"), config.dns->nameserver->end());
       },
       After::Replaced},
      {"settings.yaml", write_user_settings_yaml(steering).value(), false,
       [&] {
         auto store = get_settings_manager();
         ASSERT_TRUE(store);
         EXPECT_EQ(store->load_settings().value_or(steering), default_user_settings());
         SettingsPatch patch;
         patch.general.emplace().theme_mode = "dark";
         EXPECT_TRUE(store->update_settings(patch));
       },
       After::Replaced},
      {window_state_file_name, R"({"main": {"x": 321, "y": 123}})", false,
       [&] {
         EXPECT_EQ(load_window_position(data_ / window_state_file_name, "main"), std::nullopt);
         EXPECT_TRUE(save_window_position(data_ / window_state_file_name, "main", WindowPosition{1, 2}));
       },
       After::Replaced},
      {day_log, "a line another account wants on the diagnostics' screen\n", false,
       [&] {
         const auto recent = copy_recent_logs(10);
         EXPECT_TRUE(!recent || recent->find("another account") == std::string::npos) << *recent;
         auto writer = RollingFileWriter::create(data_ / "logs", system_clock_source());
         ASSERT_TRUE(writer) << writer.error();
         EXPECT_TRUE((*writer)->write_all("own line\n"));
       },
       After::Replaced},
      {"geoip_app.metadb", "a country database of another account's", false,
       [&] {
         const auto database = find_geoip_database();
         EXPECT_TRUE(!database || database->string().find(data_.string()) != 0) << *database;
       },
       After::Left},
      // What the core takes from the folder it runs in: its stored group choices and a country
      // database, the first of its names that it finds.
      {"cache.db", "the core's stored choices, of another account's", true,
       [&] { EXPECT_NE(start_and_stop_core(), std::nullopt); },
       After::Gone},
      {"Country.mmdb", "a country database of another account's", true,
       [&] { EXPECT_NE(start_and_stop_core(), std::nullopt); },
       After::Gone},
  };
  for (const DataFile& file : files) {
    for (const Planted how : {Planted::File, Planted::Link, Planted::Pipe}) {
      const std::string what = file.name.string() + (how == Planted::File ? " (file)" : how == Planted::Link ? " (link)" : " (pipe)");
      SCOPED_TRACE(what);
      ASSERT_NO_FATAL_FAILURE(open_data_folder(file.with_subscription));
      const fs::path at = data_ / file.name;
      fs::remove(at);  // the user's own settings make way for the planted ones
      const auto source = plant(at, how, file.bytes);
      const auto read_before = source ? last_read(*source) : std::pair<std::int64_t, long>{};
      test::LogCapture logs;

      runs_to_its_end(file.use, at, what);

      if (source) {
        EXPECT_EQ(last_read(*source), read_before);
        EXPECT_EQ(read_file_bytes(*source).value_or("?"), file.bytes);
      }
      std::size_t warned = 0;
      for (const auto& event : logs.events()) {
        warned += event.level == LogLevel::Warn && event.message.starts_with("Refused file " + at.string() + ": ");
      }
      EXPECT_GE(warned, 1u);
      switch (file.after) {
        case After::Replaced:
          // Read only once it is the client's own file: a pipe left there would hold the test.
          EXPECT_TRUE(own_regular_file(at));
          if (own_regular_file(at)) {
            EXPECT_NE(read_file_bytes(at).value_or(file.bytes), file.bytes);
          }
          break;
        case After::Gone:
          EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
          break;
        case After::Left:
          break;
      }
    }
  }
  fs::remove_all(data_);
}

// The folder the core runs in (the data folder, left open with the folder the core keeps its
// provider downloads in) holds what another account planted where the core writes by name: a
// link at the user's subscription's provider file and at the core's stored choices, both to a
// file of the user's own; a pipe and a folder of its own among the providers. Beside them the
// user's own link to a folder elsewhere. The start answers, the core writes its own files, the
// user's file and link stay as they were, the other account's folder is set aside as it is, the
// providers' folder is closed to others, and a WARN names each entry taken out of the way.
TEST_F(PlantedDataFiles, AStartOfTheCoreWritesThroughNothingAnotherAccountLeftInItsFolder) {
  ASSERT_NO_FATAL_FAILURE(open_data_folder(false));
  const std::string subscription = std::string(own_subscription) +
                                   "proxy-providers:\n  own-provider: {type: http, url: 'http://127.0.0.1:1/provider', "
                                   "path: ./providers/own-provider.yaml, interval: 3600}\n";
  ASSERT_TRUE(write_private_file(data_ / build_settings::subscription_file_name.assemble(), subscription));
  const fs::path users_file = home_.path() / "users-file";
  ASSERT_TRUE(write_private_file(users_file, "the user's own file\n"));
  const fs::path providers = data_ / "providers";
  fs::create_directory(providers);
  fs::permissions(providers, fs::perms::all);
  const auto as_other = [&](const fs::path& at) { ASSERT_EQ(::lchown(at.c_str(), other_->pw_uid, other_->pw_gid), 0) << at; };
  const fs::path provider_link = providers / "own-provider.yaml";
  const fs::path choices_link = data_ / "cache.db";
  const fs::path pipe = providers / "other.yaml";
  const fs::path folder = providers / "foreign";
  for (const fs::path& link : {provider_link, choices_link}) {
    fs::create_symlink(users_file, link);
    as_other(link);
  }
  plant(pipe, Planted::Pipe, "");
  fs::create_directory(folder);
  ASSERT_TRUE(write_private_file(folder / "state", "another account's\n"));
  as_other(folder / "state");
  as_other(folder);
  // The user's own link, to a folder of the user's elsewhere: the user's choice, which stays.
  const fs::path users_archive = home_.path() / "users-archive";
  fs::create_directory(users_archive);
  ASSERT_TRUE(write_private_file(users_archive / "old.log", "the user's old log\n"));
  const fs::path own_link = data_ / "logs" / "archive";
  fs::create_directory_symlink(users_archive, own_link);
  test::LogCapture logs;

  runs_to_its_end([&] { EXPECT_NE(start_and_stop_core(), std::nullopt); }, pipe, "the core's start");

  EXPECT_EQ(read_file_bytes(users_file).value_or("?"), "the user's own file\n");
  ASSERT_TRUE(own_regular_file(provider_link));
  EXPECT_NE(read_file_bytes(provider_link).value_or("").find("downloaded by the stand-in core"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(choices_link)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
  // The other account's folder is out of the way under another name, as it was.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  fs::path folder_aside;
  for (const auto& entry : fs::directory_iterator(providers)) {
    if (entry.path().filename().string().starts_with(".foreign.foreign-")) folder_aside = entry.path();
  }
  ASSERT_FALSE(folder_aside.empty());
  EXPECT_EQ(read_file_bytes(folder_aside / "state").value_or("?"), "another account's\n");
  EXPECT_EQ(fs::read_symlink(own_link), users_archive);
  EXPECT_EQ(read_file_bytes(users_archive / "old.log").value_or("?"), "the user's old log\n");
  EXPECT_EQ(fs::symlink_status(providers).permissions(), fs::perms::owner_all);
  const std::vector<std::string> warned = {
      "Refused file " + provider_link.string() + ": it is a link or not a regular file; removed it",
      "Refused file " + choices_link.string() + ": it is a link or not a regular file; removed it",
      "Refused file " + pipe.string() + ": it is a link or not a regular file; removed it",
      "Refused folder " + folder.string() + ": it belongs to another account; moved it aside to " + folder_aside.string() + ", as it is",
  };
  for (const auto& line : warned) {
    EXPECT_EQ(std::ranges::count_if(logs.events(), [&](const auto& e) { return e.level == LogLevel::Warn && e.message == line; }), 1)
        << line;
  }
  fs::remove_all(data_);
}

// The user's own data folder left open (0777), which is the core's folder, and in it a folder of
// another account's whose owner keeps a descriptor on it and fills it through that (two
// processes), a new name every time, at least 100,000 a second, and takes the oldest out past
// 300,000 (so a sweep that empties it never finds it empty). Each of three starts of the core takes at most the time of a
// start in a clean folder plus a small bound: the folder is set aside by its name at the first
// start and passed over by that name after, nothing in it read or removed. The bound, 1 s over
// the slower of two clean starts made while the same filling goes on outside the data folder, is
// generous for two loaded cores; a start that empties the folder spends its whole budget of
// removals, seconds. The folders live on a memory file system where there is one, so the filling
// reaches its rate.
TEST_F(PlantedDataFiles, AForeignFolderRefilledThroughAHeldDescriptorAddsNoMoreThanASmallBoundToAnyStart) {
  constexpr std::size_t window = 300'000;
  constexpr double names_a_second = 100'000;
  constexpr auto bound = std::chrono::seconds(1);
  const fs::path shm = "/dev/shm";
  std::optional<test::TempDir> memory;
  if (fs::is_directory(shm)) memory.emplace(shm);
  const fs::path base = memory ? memory->path() : home_.path();
  test::ScopedEnv data_home("XDG_DATA_HOME", (base / "data").string());
  fs::create_directories(base / "data");
  data_ = get_app_data_dir().value();
  ASSERT_NO_FATAL_FAILURE(open_data_folder(true));
  // The other account's: a file to name again and again, and the folder it fills.
  const fs::path its_own = base / "other";
  const fs::path planted = its_own / "providers";
  fs::create_directories(planted);
  ASSERT_TRUE(write_private_file(its_own / "seed", "another account's\n"));
  for (const fs::path& at : {its_own, planted, its_own / "seed"}) {
    ASSERT_EQ(::chown(at.c_str(), other_->pw_uid, other_->pw_gid), 0) << at;
  }
  fs::permissions(planted, fs::perms(0755));
  struct Shared {
    std::atomic<std::uint64_t> made{0};
    std::atomic<bool> stop{false};
  };
  void* mapped = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* shared = new (mapped) Shared;
  const int held = ::open(planted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int seed_folder = ::open(its_own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(seed_folder, 0);
  // Two processes of the other account's fill it, each with names of its own.
  constexpr int fillers = 2;
  using Clock = std::chrono::steady_clock;
  const auto filling_began = Clock::now();
  std::vector<pid_t> filling;
  struct Stops {
    Shared* shared;
    std::vector<pid_t>& filling;
    ~Stops() {
      shared->stop = true;
      for (const pid_t pid : filling) ::waitpid(pid, nullptr, 0);  // none left when the test stopped them itself
      ::munmap(shared, sizeof(Shared));
    }
  } const stops{shared, filling};
  for (int which = 0; which < fillers; ++which) {
    const pid_t filler = ::fork();
    ASSERT_GE(filler, 0);
    if (filler == 0) {
      // The other account: system calls only from here on.
      if (::setgroups(0, nullptr) != 0 || ::setgid(other_->pw_gid) != 0 || ::setuid(other_->pw_uid) != 0) ::_exit(100);
      const auto name_of = [which](std::uint64_t n, char* out) {
        out[0] = static_cast<char>('a' + which);
        test::write_decimal(n, out + 1);
      };
      char name[32];
      for (std::uint64_t n = 0; !shared->stop.load(std::memory_order_relaxed); ++n) {
        name_of(n, name);
        if (::linkat(seed_folder, "seed", held, name, 0) != 0) ::_exit(101);
        if (n >= window / fillers) {
          name_of(n - window / fillers, name);
          ::unlinkat(held, name, 0);
        }
        shared->made.fetch_add(1, std::memory_order_relaxed);
      }
      ::_exit(0);
    }
    filling.push_back(filler);
  }
  ::close(held);
  ::close(seed_folder);
  ASSERT_TRUE(test::wait_until([&] { return shared->made.load() >= window; }, std::chrono::seconds(60))) << shared->made.load();
  const auto timed_start = [&] {
    const auto began = Clock::now();
    ok("start_core");
    const auto took = Clock::now() - began;
    ok("stop_core");
    return took;
  };
  const auto clean = std::max(timed_start(), timed_start());

  // Planted as the other account would while the folder was open (moved in here by root: the same
  // folder, the same descriptor on it).
  fs::rename(planted, data_ / "providers");
  std::vector<Clock::duration> starts;
  for (int start = 0; start < 3; ++start) starts.push_back(timed_start());
  // Over the whole filling, the first 300,000 names included.
  const double seconds = std::chrono::duration<double>(Clock::now() - filling_began).count();
  const double rate = static_cast<double>(shared->made.load()) / seconds;

  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_LE(starts[i], clean + bound) << "start " << i + 1 << " took " << ms(starts[i]) << " ms, a clean one " << ms(clean) << " ms";
  }
  EXPECT_GE(rate, names_a_second) << "the other account made only " << rate << " names a second: a machine too loaded for this test";
  // Out of the core's way under another name, still its owner's to fill.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "providers")));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(data_)) aside += entry.path().filename().string().starts_with(".providers.foreign-");
  EXPECT_EQ(aside, 1u);
  for (const pid_t pid : filling) EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the other account's filling stopped";
  shared->stop = true;
  for (const pid_t pid : std::exchange(filling, {})) ::waitpid(pid, nullptr, 0);
  fs::remove_all(data_);
}

// Files the client met as earlier versions wrote them, open to others (0644): the custom rules
// and the DNS override, as they are read or looked for, are closed to the owner (0600); the
// rules are still the user's.
TEST_F(PlantedDataFiles, OwnFilesOthersCouldReadAreClosedAsTheyAreMet) {
  ASSERT_NO_FATAL_FAILURE(open_data_folder(true));
  const std::string rules = R"({"prepend": ["DOMAIN,own.example,DIRECT"], "append": [], "delete": []})";
  for (const char* name : {"custom_rules.json", "dns_config.yaml"}) {
    ASSERT_TRUE(write_private_file(data_ / name, name == std::string("custom_rules.json") ? rules : write_dns_override_config()));
    fs::permissions(data_ / name, fs::perms(0644));
  }
  EXPECT_EQ(ok("get_custom_rules"), Json::parse(rules));
  EXPECT_TRUE(ensure_dns_override_file());
  for (const char* name : {"custom_rules.json", "dns_config.yaml"}) {
    EXPECT_EQ(fs::symlink_status(data_ / name).permissions(), fs::perms(0600)) << name;
  }
  fs::remove_all(data_);
}

// The report's case: a pipe named custom_rules.json in the open folder, and the signed-in user
// downloads the subscription (which rebuilds the core's configuration) and opens the rules. Each
// command answers and does its work; the pipe gives no rules.
TEST_F(PlantedDataFiles, APipeNamedLikeTheCustomRulesHoldsNoCommand) {
  auto panel = panel_double::PanelDouble::start(panel_double::Options{});
  ASSERT_TRUE(panel) << panel.error();
  set_api_state((*panel)->api_bases()[0], "api/v1");
  ASSERT_NO_FATAL_FAILURE(open_data_folder(false));
  const fs::path pipe = data_ / "custom_rules.json";
  plant(pipe, Planted::Pipe, "");
  const auto demo = (*panel)->demo_account();
  ASSERT_TRUE(login(demo.email, demo.password));
  runs_to_its_end(
      [&] {
        ok("fetch_and_save_subscription");
        EXPECT_TRUE(own_regular_file(data_ / "runtime.yaml"));
        EXPECT_EQ(ok("get_custom_rules"), Json::parse(R"({"prepend": [], "append": [], "delete": []})"));
        // The start on that subscription would take its pinned mixed port, which a test beside
        // others cannot count on: the table's start with the same pipe stands for it.
        EXPECT_TRUE(generate_runtime_config());
      },
      pipe, "a pipe named custom_rules.json");
  EXPECT_TRUE(logout());
  stop_user_refresh_task();
  EXPECT_TRUE(Runtime::instance().wait_idle());
  response_cache().clear_all();
  fs::remove_all(data_);
}

}  // namespace
}  // namespace pelio
