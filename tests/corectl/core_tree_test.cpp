// Nothing of the client's own core outlives it: a core whose helpers leave sessions of their own
// (setsid behind a double fork) and processes that end at once (orphans, and clones made
// children of the core's parent) leaves no process after stop, none after the client ends (a
// normal exit, SIGTERM, SIGKILL), and no zombie under the client while it runs; and the client's
// own other children are neither killed nor reaped on the way.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corectl_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::CoreConfigText;

constexpr int running_descendants = 20;
constexpr int ended_descendants = 100;
const std::string descendants_script = R"({"descendants": {"running": )" + std::to_string(running_descendants) +
                                       R"(, "ended": )" + std::to_string(ended_descendants) + "}}";

struct Facts {
  char state = 0;
  pid_t parent = 0;
};

std::optional<Facts> facts_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  Facts facts;
  rest >> facts.state >> facts.parent;
  return facts;
}

// The zombies whose parent is `parent`.
std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto facts = facts_of(pid);
    if (facts && facts->parent == parent && facts->state == 'Z') found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> ids_in(const fs::path& file) {
  std::vector<pid_t> ids;
  std::istringstream in(test::read_file(file));
  for (pid_t pid = 0; in >> pid;) ids.push_back(pid);
  return ids;
}

class CoreTreeTest : public test::CoreTest {
 protected:
  CoreTreeTest() { manager_.set_timings(short_timings()); }
  ~CoreTreeTest() override {
    // What got away is ended here, so a failure leaves nothing running; an id is ended only
    // while it still runs this test's own copy of the stand-in (ids are handed out again).
    for (const pid_t pid : started_) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == core_path()) ::kill(pid, SIGKILL);
    }
  }

  fs::path config_file() const { return folder_.path() / "config.yaml"; }

  // Starts the stand-in with its descendants; those that run on are in started_.
  bool start_core_with_descendants() {
    write_config(config_file(), CoreConfigText{}, descendants_script);
    if (!manager_.start(core_path(), config_file()).has_value()) return false;
    started_ = ids_in(folder_.path() / "core-double-descendants.txt");
    return started_.size() == static_cast<std::size_t>(running_descendants);
  }

  CoreManager manager_;
  test::TempDir folder_;
  std::vector<pid_t> started_;  // every core's descendants that ran, for the end above
};

TEST_F(CoreTreeTest, StopLeavesNothingOfTheTreeAndNoZombieStaysUnderTheClient) {
  // Children of the client's own, as the desktop's launchers leave them: one that runs in a
  // session of its own and one that has ended and waits for its owner to reap it.
  const pid_t own_runner = ::fork();
  if (own_runner == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Ends {
    pid_t pid;
    ~Ends() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } const own_runner_ends{own_runner};
  const pid_t own_ended = ::fork();
  if (own_ended == 0) ::_exit(0);
  ASSERT_TRUE(test::wait_until([&] { return facts_of(own_ended) && facts_of(own_ended)->state == 'Z'; }));

  ASSERT_TRUE(start_core_with_descendants());
  const auto core = static_cast<pid_t>(manager_.child_pid().value());
  const auto runners = started_;
  for (const pid_t pid : runners) EXPECT_TRUE(test::process_lives(static_cast<std::uint32_t>(pid))) << pid;

  // The helpers that ended at once were made before the controller listened: none of them is a
  // zombie of the client now, and whoever took them reaps them.
  EXPECT_EQ(zombies_of(::getpid()), std::vector<pid_t>{own_ended});
  const auto reaper = facts_of(core).value().parent;
  EXPECT_NE(reaper, ::getpid());
  EXPECT_TRUE(test::wait_until([&] { return zombies_of(reaper).empty(); })) << zombies_of(reaper).size();

  ASSERT_TRUE(manager_.stop().has_value());
  EXPECT_TRUE(test::process_gone(static_cast<std::uint32_t>(core)));
  for (const pid_t pid : runners) EXPECT_TRUE(test::process_gone(static_cast<std::uint32_t>(pid))) << pid;
  EXPECT_TRUE(test::wait_until([&] { return test::process_gone(static_cast<std::uint32_t>(reaper)); }));
  EXPECT_EQ(zombies_of(::getpid()), std::vector<pid_t>{own_ended});

  // The client's own children are as they were: the one that runs still runs, the one that
  // ended is still there for its owner.
  EXPECT_TRUE(test::process_lives(static_cast<std::uint32_t>(own_runner)));
  EXPECT_EQ(::waitpid(own_runner, nullptr, WNOHANG), 0);
  EXPECT_EQ(::waitpid(own_ended, nullptr, WNOHANG), own_ended);
}

// A core that ends by itself takes its tree with it, as a stopped one does.
TEST_F(CoreTreeTest, ACoreThatEndsByItselfLeavesNothingOfItsTree) {
  ASSERT_TRUE(start_core_with_descendants());
  const auto core = static_cast<pid_t>(manager_.child_pid().value());
  const auto runners = started_;
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  EXPECT_TRUE(logs_.wait_for("Mihomo process terminated: TerminatedPayload { code: None, signal: Some(9) }").has_value());
  for (const pid_t pid : runners) EXPECT_TRUE(test::process_gone(static_cast<std::uint32_t>(pid))) << pid;
  EXPECT_TRUE(zombies_of(::getpid()).empty());
}

// The client ends while its core runs (it never stops it), in each way a client ends: the core
// and everything of its tree end too.
TEST_F(CoreTreeTest, NothingOfTheTreeOutlivesTheClientHoweverItEnds) {
  write_config(config_file(), CoreConfigText{}, descendants_script);
  for (const int ending : {0, SIGTERM, SIGKILL}) {
    const std::string how = ending == 0 ? "a normal exit" : ending == SIGTERM ? "SIGTERM" : "SIGKILL";
    SCOPED_TRACE(how);
    const fs::path said = folder_.path() / ("client-" + std::to_string(ending) + ".txt");
    auto client = test::ChildProcess::spawn({PELIO_SIDECAR_CLIENT,
                                             {core_path().string(), "-d", folder_.path().string(), "-f", config_file().string()},
                                             said,
                                             {}});
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(said).ends_with("\n"); })) << test::read_file(said);
    const std::string line = test::read_file(said);
    ASSERT_TRUE(line.starts_with("core ")) << line;
    const auto core = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
    const auto keeper = static_cast<std::uint32_t>(facts_of(static_cast<pid_t>(core)).value().parent);
    const auto runners = ids_in(folder_.path() / "core-double-descendants.txt");
    started_.insert(started_.end(), runners.begin(), runners.end());
    ASSERT_EQ(runners.size(), static_cast<std::size_t>(running_descendants));
    for (const pid_t pid : runners) ASSERT_TRUE(test::process_lives(static_cast<std::uint32_t>(pid))) << pid;

    ASSERT_EQ(::kill(client->pid(), ending == 0 ? SIGUSR1 : ending), 0);
    const auto code = client->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, ending == 0 ? 0 : 128 + ending);

    EXPECT_TRUE(test::wait_until([&] { return !test::process_lives(core) && !test::process_lives(keeper); }));
    EXPECT_TRUE(test::wait_until([&] {
      return std::ranges::none_of(runners, [](pid_t pid) { return test::process_lives(static_cast<std::uint32_t>(pid)); });
    }));
    for (const pid_t pid : runners) EXPECT_FALSE(test::process_lives(static_cast<std::uint32_t>(pid))) << pid;
  }
}

}  // namespace
}  // namespace pelio
