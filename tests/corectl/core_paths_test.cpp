// Finding the core executable and choosing the configuration file.

#include "core/core_paths.h"
#include "corectl_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// Checks which path the core search and the configuration choice return for a given layout of
// files on disk, and what they log or report when they fail. The fixture's base sets up a
// temporary program folder, data home and working folder; a case places candidate files there,
// runs the search and compares the path, the error code and the captured log. Searches mostly go
// through a helper that fixes the program folder, leaving the development flag and the form to
// vary. Since the log builds up over a test, cases that count listed paths after a second search
// clear it in between.
class CorePaths : public test::CoreTest {
 protected:
  CorePaths() { fs::remove(core_path()); }  // each case places its own candidates

  BinarySearch search(bool development, BinarySearchForm form = BinarySearchForm::Commands) const {
    return BinarySearch{form, program_.path(), development};
  }
  std::size_t listed_paths() const {
    std::size_t count = 0;
    // The comparison adds 1 or 0, so only error-level lines with the list prefix are counted, not
    // the heading above them.
    for (const auto& event : logs_.events()) count += event.level == LogLevel::Error && event.message.starts_with("  - ");
    return count;
  }
};

TEST_F(CorePaths, TheCoreBesideTheProgramWinsOverItsBinFolder) {
  // One byte without execute permission is enough here: the search looks at the entry and does not
  // run it.
  test::write_file(program_.path() / "bin" / "mihomo", "x");
  test::write_file(program_.path() / "mihomo", "x");
  auto found = find_mihomo_binary_with(search(true));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, program_.path() / "mihomo");
  EXPECT_TRUE(logs_.contains("Found Mihomo binary at: "));
}

TEST_F(CorePaths, PrimaryFoldersInOrder) {
  for (const fs::path folder : {"sidecar", "bin", "../Resources", "../Resources/bin"}) {
    // A new root for each pass, so a core placed for an earlier folder cannot be found in a later
    // one.
    test::TempDir root;
    // Two levels deep, so that "../Resources" becomes app/Resources and stays inside the temporary
    // root.
    const fs::path program = root.path() / "app" / "program";
    fs::create_directories(program);
    test::write_file(program / folder / "mihomo", "x");
    auto found = find_mihomo_binary_with(BinarySearch{BinarySearchForm::Commands, program, false});
    ASSERT_TRUE(found.has_value()) << folder;
    // Path equality compares the text element by element, so the result must keep the "..":
    // app/program/../Resources/mihomo does not equal app/Resources/mihomo.
    EXPECT_EQ(*found, program / folder / "mihomo");
  }
}

TEST_F(CorePaths, AFolderWithTheCoresNameCounts) {
  fs::create_directories(program_.path() / "mihomo");
  auto found = find_mihomo_binary_with(search(false));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, program_.path() / "mihomo");
}

TEST_F(CorePaths, TheDataFoldersBinIsSearchedOnlyInDevelopmentBuilds) {
  test::write_file(data_dir() / "bin" / "mihomo", "x");

  auto development = find_mihomo_binary_with(search(true));
  ASSERT_TRUE(development.has_value());
  EXPECT_EQ(*development, data_dir() / "bin" / "mihomo");
  EXPECT_TRUE(logs_.contains("Found Mihomo binary at (dev data dir): "));

  // Leaves only the release search's lines for the count below.
  logs_.clear();
  auto release = find_mihomo_binary_with(search(false));
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().code(), "E1002");
  // Five fits the program folder itself plus the four folders of PrimaryFoldersInOrder.
  EXPECT_EQ(listed_paths(), 5U);
}

TEST_F(CorePaths, DevelopmentSourceAndWorkingFolders) {
  test::TempDir source;
  test::write_file(source.path() / "bin" / "mihomo", "x");
  {
    // Set only within this block; afterwards the variable is unset again, so the second search has
    // to find the working folder's core.
    test::ScopedEnv env("PELIO_SOURCE_DIR", source.path().string());
    auto found = find_mihomo_binary_with(search(true));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, source.path() / "bin" / "mihomo");
    EXPECT_TRUE(logs_.contains("Found Mihomo binary at (dev build/bin): "));
  }
  test::write_file(cwd_.path() / "build" / "bin" / "mihomo", "x");
  auto found = find_mihomo_binary_with(search(true));
  ASSERT_TRUE(found.has_value());
  // Compared with current_path() because the system reports the resolved folder, which can differ
  // in text from cwd_ when the temporary path contains a symlink.
  EXPECT_EQ(*found, fs::current_path() / "build" / "bin" / "mihomo");
  EXPECT_TRUE(logs_.contains("Found Mihomo binary at (cwd): "));
}

TEST_F(CorePaths, NothingFoundListsTheSearchedPaths) {
  auto commands = find_mihomo_binary_with(search(true, BinarySearchForm::Commands));
  ASSERT_FALSE(commands.has_value());
  EXPECT_EQ(commands.error().code(), "E1002");
  // The details say where the core belongs: beside this program, and what that is in a
  // checkout and installed.
  const auto where = commands.error().details().value_or("");
  EXPECT_NE(where.find((program_.path() / "mihomo").string()), std::string::npos) << where;
  EXPECT_NE(where.find("build/bin/mihomo"), std::string::npos) << where;
  EXPECT_NE(where.find("/usr/lib/pelio/mihomo"), std::string::npos) << where;
  EXPECT_EQ(logs_.count(LogLevel::Error, "Mihomo binary not found. Searched paths:"), 1U);
  // One more than a release search lists.
  EXPECT_EQ(listed_paths(), 6U);
  EXPECT_TRUE(logs_.contains("/sidecar/mihomo\" (exists: false)"));

  // Without this the next count would be 11, the 6 above plus 5.
  logs_.clear();
  ASSERT_FALSE(find_mihomo_binary_with(search(true, BinarySearchForm::Module)).has_value());
  EXPECT_EQ(listed_paths(), 5U);
}

TEST_F(CorePaths, UnknownDataFolderEndsOnlyTheCommandsForm) {
  // Without a handle the data folder can't be determined: the Commands form stops with that error,
  // while the Module form carries on and ends as an ordinary "not found".
  set_global_app_handle(nullptr);
  auto commands = find_mihomo_binary_with(search(true, BinarySearchForm::Commands));
  ASSERT_FALSE(commands.has_value());
  EXPECT_EQ(commands.error().code(), "E3003");
  auto module = find_mihomo_binary_with(search(true, BinarySearchForm::Module));
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().code(), "E1002");
  // The handle is global, so it is put back before the fixture's teardown and later tests run.
  set_global_app_handle(events_.handle());
}

TEST_F(CorePaths, ProgramFolderUnknown) {
  // Development is on, yet the missing program folder ends the search with its own error instead
  // of falling through to the other places.
  auto found = find_mihomo_binary_with(BinarySearch{BinarySearchForm::Commands, std::nullopt, true});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code(), "E3003");
  EXPECT_TRUE(found.error().message_text().starts_with("Failed to get exe path: "));
}

TEST_F(CorePaths, TheOverrideSteersTheDefaultSearch) {
  test::write_file(program_.path() / "mihomo", "x");
  // Takes no arguments, so the program folder comes from the override the fixture's constructor
  // set.
  auto found = find_mihomo_binary();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, program_.path() / "mihomo");
}

TEST_F(CorePaths, ConfigurationChoice) {
  EXPECT_EQ(get_config_path().value(), data_dir() / "mihomo" / "config.yaml");
  EXPECT_FALSE(fs::exists(data_dir() / "mihomo" / "config.yaml"));  // nothing is created

  // Files stay in place from step to step, so each new one must beat those before it: sub.yaml
  // over the default, then runtime.yaml over sub.yaml.
  test::write_file(data_dir() / "sub.yaml", "a: 1\n");
  EXPECT_EQ(get_config_path().value(), data_dir() / "sub.yaml");
  EXPECT_TRUE(logs_.contains("Using subscription config: "));

  fs::create_directories(data_dir() / "runtime.yaml");  // any entry of the name counts
  EXPECT_EQ(get_config_path().value(), data_dir() / "runtime.yaml");
  EXPECT_TRUE(logs_.contains("Using runtime config: "));

  set_global_app_handle(nullptr);
  EXPECT_EQ(get_config_path().error().code(), "E3003");
  set_global_app_handle(events_.handle());
}

}  // namespace
}  // namespace pelio
