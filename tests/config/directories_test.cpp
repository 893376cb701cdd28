/*
 * Checks where the application keeps its data and logs, how the folder commands hand a path to the
 * desktop's opener, and when shipped resources are copied. Commands run through a Dispatcher and
 * are judged by their JSON text, while the path and resource functions are called directly.
 * Environment variables steer the results, so the tests set them with ScopedEnv for a block, a
 * test or a whole fixture. The files the tests write lie under home_, apart from a probe placed
 * beside the test executable.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "settings_fixture.h"
#include "state/app_state.h"
#include "utils/file.h"
#include "utils/resource.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

class Directories : public test::SettingsTest {
 protected:
  // A missing answer counts as a failure but does not end the test, and the caller goes on with a
  // default CommandAnswer. ASSERT cannot be used here because it returns without a value.
  CommandAnswer call(std::string_view name) {
    auto answer = dispatcher_.invoke_and_wait(name, Json::object());
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(CommandAnswer{});
  }

  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

TEST_F(Directories, AppPaths) {
  auto answer = call("get_app_paths");
  ASSERT_TRUE(answer.ok) << answer.text;
  const std::string data = data_dir().string();
  EXPECT_EQ(answer.text, Json({{"configDir", data}, {"dataDir", data}, {"mihomoConfigDir", data + "/mihomo"}}).dump());
  EXPECT_FALSE(fs::exists(data_dir()));  // asking creates nothing
}

TEST_F(Directories, DataFolderFollowsXdgRules) {
  {
    ScopedEnv relative("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(get_app_data_dir().value(), fs::path("/home/someone/.local/share/com.tesk.Pelio"));
  }
  {
    ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto data = get_app_data_dir();
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().message_text(), "Cannot determine data directory");
    EXPECT_EQ(get_config_dir().error().message_text(), "Cannot determine config directory");
  }
  // Both blocks have ended, so their variables no longer apply and the fixture's own data folder
  // counts again.
  EXPECT_EQ(get_log_dir().value(), data_dir() / "logs");
}

// All of these lookups fail for the same reason, yet the three open commands each answer with a
// message of their own, so a change to the shared lookup must keep the texts apart.
TEST_F(Directories, NothingBeforeTheApplicationHandle) {
  set_global_app_handle(nullptr);
  EXPECT_EQ(get_app_data_dir().error().code(), "E3003");
  auto answer = call("get_app_paths");
  ASSERT_FALSE(answer.ok);
  const Json error = Json::parse(answer.text);
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], "Cannot determine config directory");
  EXPECT_EQ(Json::parse(call("open_cache_dir").text)["message"], "Cannot get app data dir");
  EXPECT_EQ(Json::parse(call("open_log_dir").text)["message"], "Cannot determine data directory");
  EXPECT_EQ(Json::parse(call("open_config_dir").text)["message"], "Cannot determine config directory");
}

// A stand-in for the desktop's opener, first on PATH: it writes its argument count and its
// arguments, one per line, to the file named by OPENER_RECORD.
class OpenFolders : public Directories {
 protected:
  OpenFolders() {
    fs::create_directories(bin_);
    const fs::path opener = bin_ / "xdg-open";
    // The record is written to a .part file and then renamed, so the polling test cannot read half
    // of it. The argument count comes first: a path split at its spaces would give a first line
    // above 1.
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$OPENER_RECORD.part\"\nmv \"$OPENER_RECORD.part\" \"$OPENER_RECORD\"\n");
    fs::permissions(opener, fs::perms::owner_all);
  }

  // The opener's record, once it has run (polled with a deadline).
  std::string wait_for_record() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::string text = read_file(record_);
    // Removed so that the wait for the next command cannot end on this record.
    fs::remove(record_);
    return text;
  }

  // Members are initialised in this order, before the constructor body runs: bin_ and record_ must
  // stay ahead of the variables built from them.
  fs::path bin_ = home_.path() / "bin";
  fs::path record_ = home_.path() / "opened";
  // The system folders stay on PATH because the script itself calls mv.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnv record_env_{"OPENER_RECORD", record_.string()};
  // A data home whose path has a space and a quote: the folder must arrive as one argument.
  ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "my data 'home'").string()};
};

TEST_F(OpenFolders, OpenerGetsTheFolderAsItsOnlyArgument) {
  const std::string data = (home_.path() / "my data 'home'" / "com.tesk.Pelio").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open_config_dir", data},
      {"open_cache_dir", data},
      {"open_log_dir", data + "/logs"},  // missing folders are handed over as they are
  };
  for (const auto& [command, folder] : cases) {
    auto answer = call(command);
    ASSERT_TRUE(answer.ok) << command << ": " << answer.text;
    EXPECT_EQ(answer.text, "null");
    // A successful answer does not show what the opener received, so its record is awaited before
    // the next command runs.
    EXPECT_EQ(wait_for_record(), "1\n" + folder + "\n") << command;
  }
}

TEST_F(OpenFolders, MissingOpener) {
  // PATH names one folder without an opener, so the start fails with the system's text for a
  // missing file, and the answer must pass that text on.
  ScopedEnv nowhere("PATH", (home_.path() / "empty").string());
  auto answer = call("open_config_dir");
  ASSERT_FALSE(answer.ok);
  const Json error = Json::parse(answer.text);
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Failed to open directory: No such file or directory"))
      << error["message"];
}

TEST_F(Directories, ResourcesCopiedWhenNewer) {
  const fs::path sources = home_.path() / "src";
  write_file(sources / "resources" / "geo.dat", "v1");
  ScopedEnv source_dir("PELIO_SOURCE_DIR", sources.string());
  const fs::path target = home_.path() / "core";
  fs::create_directories(target);
  const auto handle = global_app_handle();

  test::LogCapture logs;
  copy_resource_if_newer(handle, "geo.dat", target);
  EXPECT_EQ(read_file(target / "geo.dat"), "v1");
  EXPECT_TRUE(logs.contains("Copied " + (sources / "resources" / "geo.dat").string() + " to " + (target / "geo.dat").string()));

  // The copy is as new as the source: nothing happens, even when the content differs.
  write_file(target / "geo.dat", "local");
  // The times are set an hour apart because two writes in a row may get equal time stamps. The
  // source is now older than the copy, so "local" must survive.
  fs::last_write_time(sources / "resources" / "geo.dat", fs::last_write_time(target / "geo.dat") - 1h);
  copy_resource_if_newer(handle, "geo.dat", target);
  EXPECT_EQ(read_file(target / "geo.dat"), "local");
  // The capture is not cleared between the steps; that works because each step looks for a message
  // of its own.
  EXPECT_TRUE(logs.contains("geo.dat is up to date"));

  // A newer shipped file replaces the copy.
  fs::last_write_time(sources / "resources" / "geo.dat", fs::last_write_time(target / "geo.dat") + 1h);
  copy_resource_if_newer(handle, "geo.dat", target);
  EXPECT_EQ(read_file(target / "geo.dat"), "v1");
  EXPECT_TRUE(logs.contains("geo.dat source is newer, updating..."));

  // A resource that is not shipped is only logged, and no empty target file may be left behind.
  copy_resource_if_newer(handle, "missing.dat", target);
  EXPECT_TRUE(logs.contains("missing.dat not found in bundle"));
  EXPECT_FALSE(fs::exists(target / "missing.dat"));

  // Without the development variable only the executable's folder is looked at.
  ScopedEnv no_source("PELIO_SOURCE_DIR", std::nullopt);
  EXPECT_FALSE(resolve_resource_dir("geo.dat").has_value());
}

TEST_F(Directories, ResourceBesideTheExecutable) {
  // The test program's own executable lies in the build's tests folder.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path shipped = exe_dir / "pelio-resource-probe.txt";
  // This lands in the real build folder, outside home_, so the test has to delete it itself. The
  // check before the removal is an EXPECT, since an ASSERT that failed there would leave the file
  // behind.
  write_file(shipped, "shipped");
  const fs::path sources = home_.path() / "src";
  write_file(sources / "resources" / "pelio-resource-probe.txt", "development");
  ScopedEnv source_dir("PELIO_SOURCE_DIR", sources.string());
  // Both places hold the file and the one beside the executable wins; once it is removed, the
  // source folder answers.
  EXPECT_EQ(resolve_resource_dir("pelio-resource-probe.txt"), shipped);
  fs::remove(shipped);
  EXPECT_EQ(resolve_resource_dir("pelio-resource-probe.txt"), sources / "resources" / "pelio-resource-probe.txt");
}

}  // namespace
}  // namespace pelio
