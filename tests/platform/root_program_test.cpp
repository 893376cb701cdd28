// The root-only walk the helper service makes before it runs a program with full rights, and
// the start of a program held open since that walk. The trees are built in the test kit's
// folder of root's alone (wherever the checkout lies) and given owners and modes by chown and
// chmod, so the tests need root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/root_scratch.h"
#include "kit/temp_data_home.h"
#include "platform/file_access.h"
#include "platform/process.h"

namespace pelio::platform {
namespace {

namespace fs = std::filesystem;

// An account that owns nothing on this machine.
constexpr uid_t other_account = 4242;

std::string drain(OutputStream& stream) {
  std::string text;
  char buffer[256];
  for (long n; (n = stream.read_some(buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void write_script(const fs::path& path, const std::string& words) {
  std::ofstream(path) << "#!/bin/sh\necho " << words << "\n";
  ::chmod(path.c_str(), 0755);
}

// base/opt/pelio/mihomo, every part root's and mode 0755, in the kit's folder of root's alone.
class RootOnlyTree : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "chown and the root-only walk need root; run the tests as root";
    const auto usable = check_root_only_path(scratch_parent());
    ASSERT_TRUE(usable) << "the test kit's folder is not root's alone: " << usable.error().at;
    base = std::make_unique<test::TempDir>(scratch_parent());
    ::chmod(base->path().c_str(), 0755);
    fs::create_directories(folder());
    ::chmod(opt().c_str(), 0755);
    ::chmod(folder().c_str(), 0755);
    write_script(program(), "checked");
  }

  static fs::path scratch_parent() { return test::root_only_scratch(); }
  fs::path opt() const { return base->path() / "opt"; }
  fs::path folder() const { return opt() / "pelio"; }
  fs::path program() const { return folder() / "mihomo"; }

  std::unique_ptr<test::TempDir> base;
};

struct Layout {
  std::string name;
  std::function<void(RootOnlyTree&)> make;
  // The path handed over, and the refusal expected (none: accepted).
  std::function<fs::path(const RootOnlyTree&)> path;
  std::optional<std::errc> refusal;
  std::function<fs::path(const RootOnlyTree&)> refused_at;
};

TEST_F(RootOnlyTree, EveryFolderFromTheRootDownIsChecked) {
  const auto program_of = [](const RootOnlyTree& t) { return t.program(); };
  const auto denied = std::errc::permission_denied;
  const auto link = std::errc::too_many_symbolic_link_levels;
  const std::vector<Layout> layouts = {
      {"installed layout", [](RootOnlyTree&) {}, program_of, std::nullopt, nullptr},
      {"parent writable by others", [](RootOnlyTree& t) { ::chmod(t.opt().c_str(), 0757); }, program_of, denied,
       [](const RootOnlyTree& t) { return t.opt(); }},
      {"parent writable by its group", [](RootOnlyTree& t) { ::chmod(t.opt().c_str(), 0775); }, program_of, denied,
       [](const RootOnlyTree& t) { return t.opt(); }},
      // The shared temporary folder's kind: sticky and open to all. Strictly refused.
      {"sticky parent open to all", [](RootOnlyTree& t) { ::chmod(t.opt().c_str(), 01777); }, program_of, denied,
       [](const RootOnlyTree& t) { return t.opt(); }},
      {"parent owned by another account", [](RootOnlyTree& t) { ASSERT_EQ(::chown(t.opt().c_str(), other_account, 0), 0); },
       program_of, denied, [](const RootOnlyTree& t) { return t.opt(); }},
      {"folder above the parent owned by another account",
       [](RootOnlyTree& t) { ASSERT_EQ(::chown(t.base->path().c_str(), other_account, 0), 0); }, program_of, denied,
       [](const RootOnlyTree& t) { return t.base->path(); }},
      {"program's own folder writable by others", [](RootOnlyTree& t) { ::chmod(t.folder().c_str(), 0777); },
       program_of, denied, [](const RootOnlyTree& t) { return t.folder(); }},
      {"program writable by others", [](RootOnlyTree& t) { ::chmod(t.program().c_str(), 0757); }, program_of, denied,
       program_of},
      {"program owned by another account", [](RootOnlyTree& t) { ASSERT_EQ(::chown(t.program().c_str(), other_account, 0), 0); },
       program_of, denied, program_of},
      {"a link to a folder in the path", [](RootOnlyTree& t) { fs::create_directory_symlink(t.opt(), t.base->path() / "via"); },
       [](const RootOnlyTree& t) { return t.base->path() / "via" / "pelio" / "mihomo"; }, link,
       [](const RootOnlyTree& t) { return t.base->path() / "via"; }},
      {"a link as the program", [](RootOnlyTree& t) { fs::create_symlink(t.program(), t.folder() / "core-link"); },
       [](const RootOnlyTree& t) { return t.folder() / "core-link"; }, link,
       [](const RootOnlyTree& t) { return t.folder() / "core-link"; }},
      {"a folder as the program", [](RootOnlyTree&) {}, [](const RootOnlyTree& t) { return t.folder(); }, denied,
       [](const RootOnlyTree& t) { return t.folder(); }},
      {"a climb out of the tree", [](RootOnlyTree&) {},
       [](const RootOnlyTree& t) { return t.folder() / ".." / "pelio" / "mihomo"; },
       std::errc::invalid_argument, [](const RootOnlyTree& t) { return t.folder() / ".." / "pelio" / "mihomo"; }},
      {"a relative path", [](RootOnlyTree&) {}, [](const RootOnlyTree&) { return fs::path("opt/pelio/mihomo"); },
       std::errc::invalid_argument, [](const RootOnlyTree&) { return fs::path("opt/pelio/mihomo"); }},
      {"a missing program", [](RootOnlyTree& t) { fs::remove(t.program()); }, program_of,
       std::errc::no_such_file_or_directory, program_of},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    SetUp();
    layout.make(*this);
    const auto opened = open_root_program(layout.path(*this));
    if (!layout.refusal) {
      ASSERT_TRUE(opened) << opened.error().error.message() << " at " << opened.error().at;
      EXPECT_EQ((*opened)->path(), layout.path(*this));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().error, *layout.refusal) << opened.error().error.message();
      EXPECT_EQ(opened.error().at, layout.refused_at(*this));
    }
  }
}

// A folder is checked the same way, from the root down to itself.
TEST_F(RootOnlyTree, AFolderPassesOnlyWhenEveryFolderAboveItIsRootsAlone) {
  EXPECT_TRUE(check_root_only_path(folder()));
  EXPECT_TRUE(check_root_only_path("/"));
  ::chmod(opt().c_str(), 0757);
  const auto refused = check_root_only_path(folder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, std::errc::permission_denied);
  EXPECT_EQ(refused.error().at, opt());
  ::chmod(opt().c_str(), 0755);
  // A file where a folder should be.
  EXPECT_EQ(check_root_only_path(program() / "below").error().error, std::errc::not_a_directory);
}

// The shared temporary folder is open to every account: nothing below it passes.
TEST_F(RootOnlyTree, NothingBelowTheSharedTemporaryFolderPasses) {
  test::TempDir in_tmp;
  const fs::path shared = fs::temp_directory_path();
  struct stat st{};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  if ((st.st_mode & S_IWOTH) == 0) GTEST_SKIP() << shared << " is not open to all here";
  write_script(in_tmp.path() / "mihomo", "from tmp");
  const auto opened = open_root_program(in_tmp.path() / "mihomo");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error, std::errc::permission_denied);
}

// What starts is the file the walk opened, whatever lies at its path by the start: the program
// replaced by another, or its whole folder renamed away and another put in its place.
TEST_F(RootOnlyTree, AProgramSwappedAfterTheCheckIsNotWhatStarts) {
  const std::vector<std::pair<std::string, std::function<void(RootOnlyTree&)>>> swaps = {
      {"program replaced",
       [](RootOnlyTree& t) {
         write_script(t.folder() / "planted", "planted");
         fs::rename(t.folder() / "planted", t.program());
       }},
      {"folder swapped",
       [](RootOnlyTree& t) {
         fs::rename(t.folder(), t.opt() / "moved-away");
         fs::create_directory(t.folder());
         write_script(t.program(), "planted");
       }},
      {"link planted at the folder",
       [](RootOnlyTree& t) {
         fs::rename(t.folder(), t.opt() / "moved-away");
         const fs::path elsewhere = t.base->path() / "elsewhere";
         fs::create_directory(elsewhere);
         write_script(elsewhere / "mihomo", "planted");
         fs::create_directory_symlink(elsewhere, t.folder());
       }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    SetUp();
    auto held = open_root_program(program());
    ASSERT_TRUE(held) << held.error().error.message();
    swap(*this);
    auto child = spawn_with_output(**held, {});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(drain(*child->stdout_stream), "checked\n");
    EXPECT_EQ(drain(*child->stderr_stream), "");
    child->process->kill_and_reap();
    // The path itself now leads to the planted program.
    auto direct = spawn_with_output(program(), {});
    ASSERT_TRUE(direct);
    EXPECT_EQ(drain(*direct->stdout_stream), "planted\n");
    direct->process->kill_and_reap();
  }
}

// The child gets the checked path as its first argument and the arguments after it.
TEST_F(RootOnlyTree, AHeldProgramGetsItsPathAndArguments) {
  std::ofstream(program()) << "#!/bin/sh\nprintf '%s|' \"$@\"\n";
  auto held = open_root_program(program());
  ASSERT_TRUE(held);
  auto child = spawn_with_output(**held, {"-d", "a folder", "-f", "x.yaml"}, SpawnLimits{.no_low_ports = true});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(drain(*child->stdout_stream), "-d|a folder|-f|x.yaml|");
  child->process->kill_and_reap();

  // A compiled program started the same way (the real core is one) sees its checked path as
  // its own name.
  const fs::path shell = folder() / "shell";
  fs::copy_file("/bin/sh", shell);
  ::chmod(shell.c_str(), 0755);
  auto held_shell = open_root_program(shell);
  ASSERT_TRUE(held_shell);
  auto shown = spawn_with_output(**held_shell, {"-c", "tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1"});
  ASSERT_TRUE(shown);
  EXPECT_EQ(drain(*shown->stdout_stream), shell.string() + "\n");
  shown->process->kill_and_reap();
  // And `ps` shows it under its file's name, not the number of a descriptor.
  auto named = spawn_with_output(**held_shell, {"-c", "cat /proc/$$/comm"});
  ASSERT_TRUE(named);
  EXPECT_EQ(drain(*named->stdout_stream), "shell\n");
  named->process->kill_and_reap();
}

}  // namespace
}  // namespace pelio::platform
