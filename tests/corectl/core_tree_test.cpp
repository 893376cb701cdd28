// Nothing of the client's own core outlives it: a core whose helpers leave sessions of their own
// (setsid behind a double fork) and processes that end at once (orphans, and clones made
// children of the core's parent) leaves no process after stop, none after the client ends (a
// normal exit, SIGTERM, SIGKILL), and no zombie under the client while it runs; and the client's
// own other children are neither killed nor reaped on the way. And the keeper, which anyone can
// start by hand, ends with its program or with its parent, leaving nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The keeper is the client's program with a mark, which anyone can start by hand with a program
// of their choice (it runs with the caller's own rights). Started so, with none of the signals
// blocked that the client blocks before its exec (or with SIGCHLD and SIGTERM ignored as well),
// it runs the program and ends within a second once the program ended at once, leaving neither
// the program nor its zombie; named a client that is not its parent it starts nothing; and when
// its parent ends while the program runs, it ends the program and itself. Each keeper runs under
// a process of the test's that is the reaper of what it leaves, so a zombie left behind would
// come there. A keeper that does not end is told by the second's timeout; the wait itself is on
// the keeper's end.
TEST(Keeper, StartedByHandItEndsWithItsProgramOrItsParentAndLeavesNothing) {
  enum class Caller { Parent, NotItsParent, ParentThatEnds };
  struct Case {
    const char* name;
    Caller caller;
    bool ignoring;  // SIGCHLD and SIGTERM ignored by the caller
  };
  const Case cases[] = {
      {"started by its parent", Caller::Parent, false},
      {"started by its parent, SIGCHLD and SIGTERM ignored", Caller::Parent, true},
      {"named a client that is not its parent", Caller::NotItsParent, false},
      {"its parent ends while the program runs", Caller::ParentThatEnds, false},
      {"its parent ends while the program runs, SIGCHLD and SIGTERM ignored", Caller::ParentThatEnds, true},
  };
  // What the helper's end says.
  enum Code { Ok = 0, NotEnded = 10, EndedBadly = 11, LeftSomething = 12, Broken = 13 };
  test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ran = folder.path() / "ran";
    const fs::path started = folder.path() / "started";
    std::filesystem::remove(ran);
    std::filesystem::remove(started);
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    // The program: ends at once, or (for a parent that ends) says it runs and sleeps.
    const std::string script = c.caller == Caller::ParentThatEnds ? ": > '" + ran.string() + "'; echo > '" + started.string() + "'; exec sleep 30"
                                                                  : ": > '" + ran.string() + "'";
    const std::string mark = "--pelio-core-keeper-a6f1";
    const pid_t not_the_parent = ::getpid();  // the helper's parent
    // Everything is made before the forks: only system calls run after them.
    char client_digits[24] = {};
    std::vector<const char*> argv = {"pelio", mark.c_str(), client_digits, "/bin/sh", "-c", script.c_str(), nullptr};
    const auto set_client = [&](pid_t pid) { test::write_decimal(static_cast<unsigned long long>(pid), client_digits); };
    // In the keeper's process before the exec: the caller's signals, and a descriptor for its
    // reports as the client gives it one.
    const auto exec_keeper = [&] {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction action{};
      action.sa_handler = c.ignoring ? SIG_IGN : SIG_DFL;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGCHLD, &action, nullptr);
      ::sigaction(SIGTERM, &action, nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 3) < 0) ::_exit(127);
      ::execve(PELIO_SIDECAR_CLIENT, const_cast<char* const*>(argv.data()), environ);
      ::_exit(127);
    };
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(Broken);
      pid_t keeper = -1;
      if (c.caller == Caller::ParentThatEnds) {
        // The keeper's parent: starts it naming itself, waits until the program runs, then ends.
        int told[2];
        if (::pipe(told) != 0) ::_exit(Broken);
        const pid_t parent = ::fork();
        if (parent == 0) {
          set_client(::getpid());
          const pid_t started_keeper = ::fork();
          if (started_keeper == 0) exec_keeper();
          if (::write(told[1], &started_keeper, sizeof started_keeper) != sizeof started_keeper) ::_exit(Broken);
          // A program that never says it runs ends this wait after 10 s.
          pollfd runs{::open(started.c_str(), O_RDONLY | O_NONBLOCK), POLLIN, 0};
          if (runs.fd < 0 || ::poll(&runs, 1, 10'000) != 1) ::_exit(Broken);
          ::_exit(0);
        }
        if (parent < 0 || ::read(told[0], &keeper, sizeof keeper) != sizeof keeper) ::_exit(Broken);
        int status = 0;
        if (::waitpid(parent, &status, 0) != parent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(Broken);
      } else {
        set_client(c.caller == Caller::Parent ? ::getpid() : not_the_parent);
        keeper = ::fork();
        if (keeper == 0) exec_keeper();
      }
      // From the moment its program ended (or its parent did): the keeper's end, within a second.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0U));
      if (pidfd < 0) ::_exit(Broken);
      pollfd ends{pidfd, POLLIN, 0};
      int code = Ok;
      if (::poll(&ends, 1, 1000) != 1) {
        code = NotEnded;
        ::kill(keeper, SIGKILL);
      }
      int status = 0;
      if (::waitpid(keeper, &status, 0) != keeper) ::_exit(Broken);
      if (code == Ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) code = EndedBadly;
      // Whatever the keeper left came here: a zombie or a program still running.
      siginfo_t left{};
      if (code == Ok && ::waitid(P_ALL, 0, &left, WEXITED | WNOHANG | WNOWAIT) == 0) code = LeftSomething;
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int code = WEXITSTATUS(status);
    EXPECT_NE(code, NotEnded) << "the keeper did not end within a second";
    EXPECT_NE(code, EndedBadly) << "the keeper ended by a signal or with a code";
    EXPECT_NE(code, LeftSomething) << "the keeper left a process or a zombie";
    EXPECT_EQ(code, Ok);
    // The program ran with the caller's rights, except under a keeper that was named another
    // client: that one starts nothing.
    EXPECT_EQ(std::filesystem::exists(ran), c.caller != Caller::NotItsParent);
  }
}

}  // namespace
}  // namespace pelio
