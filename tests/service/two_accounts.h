#pragma once
// Two throw-away accounts, an attacker and its victim, each with a home of its own (mode 0700)
// under one folder, and the service's core slot over a core folder: the stand-in core or the
// test's own script (`Core`, a holder of `folder`, comes first so the slot can use it). Every
// test that uses them runs only as root; elsewhere it is skipped with the reason.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core_process.h"
#include "service/service_kit.h"

namespace pelio::helper {

// The test's own core script.
struct ScriptCore {
  test::CoreFolder folder;
};
// The stand-in core.
struct StandInCore {
  test::CoreFolder folder{test::CoreProgram{PELIO_CORE_DOUBLE}};
};

template <class Core>
class TwoAccountsTest : public ::testing::Test, protected Core {
 protected:
  void SetUp() override {
    if (!attacker.made()) GTEST_SKIP() << attacker.reason();
    if (!victim.made()) GTEST_SKIP() << victim.reason();
    std::filesystem::permissions(homes.path(), std::filesystem::perms(0755));
    for (const auto* user : {&attacker, &victim}) {
      const auto home = home_of(*user);
      std::filesystem::create_directory(home);
      ASSERT_EQ(::chown(home.c_str(), user->uid(), user->uid()), 0);
      std::filesystem::permissions(home, std::filesystem::perms(0700));
    }
  }
  void TearDown() override { slot.stop_core_process(); }

  std::filesystem::path home_of(const test::ThrowAwayUser& user) const {
    return homes.path() / std::to_string(user.uid());
  }

  // A file of `user`'s own, mode 0600.
  std::filesystem::path own_file(const test::ThrowAwayUser& user, const std::string& name,
                                 const std::string& text) const {
    const auto path = home_of(user) / name;
    test::write_file(path, text);
    EXPECT_EQ(::chown(path.c_str(), user.uid(), user.uid()), 0);
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    return path;
  }

  static std::string start_request(const std::filesystem::path& config, const std::filesystem::path& core) {
    return "START|" + test::b64(config.string()) + "|" + test::b64(core.string());
  }

  // Sends `request` as `user`; true when the reply was `expected`.
  static bool replies_as(const test::ThrowAwayUser& user, const test::ServerRun& server, const std::string& request,
                         const std::string& expected) {
    return test::run_as_user(user.uid(), [&] { return server.request(request) == expected ? 0 : 1; }) == 0;
  }

  test::ThrowAwayUser attacker;
  test::ThrowAwayUser victim;
  test::TempDir homes;
  test::LogFile log;
  CoreProcessSlot slot{this->folder.dir.path()};
};

}  // namespace pelio::helper
