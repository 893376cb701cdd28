// An account against the machine through the core the service runs for it: what the account
// writes into the core's folder cannot fill /run and none of it stays after STOP (however deep,
// whatever still works inside); killing its own core frees the one slot for the next account;
// the core starts with nothing of the service's (environment, descriptors), under its own name,
// and cannot change the machine's network settings. Each test makes throw-away accounts, so it
// runs only as root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_process.h"
#include "kit/root_scratch.h"
#include "kit/temp_data_home.h"
#include "platform/process.h"
#include "service/service_kit.h"
#include "service/two_accounts.h"

namespace pelio::helper {
namespace {

namespace fs = std::filesystem;

// The machine's /run as systemd has it, in small: a file system of its own (64 MiB), root's,
// mode 0755, holding the service's runtime folder.
class StandInRun {
 public:
  StandInRun() {
    fs::permissions(dir_.path(), fs::perms(0755));
    mounted_ = ::mount("pelio-test-run", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=64m,mode=0755,uid=0,gid=0") == 0;
  }
  ~StandInRun() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path runtime_folder() const { return dir_.path() / "pelio-service"; }
  std::uint64_t used_bytes() const {
    struct statvfs st{};
    if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }
  // Every entry under /run, without following a link, with its owner.
  std::vector<std::pair<fs::path, std::uint32_t>> entries() const {
    std::vector<std::pair<fs::path, std::uint32_t>> found;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st{};
      ::lstat(it->path().c_str(), &st);
      found.emplace_back(it->path(), static_cast<std::uint32_t>(st.st_uid));
    }
    return found;
  }

 private:
  test::TempDir dir_{test::root_only_scratch()};
  bool mounted_ = false;
};

// A process of the account that waits in a folder until it is let go, then writes a file there.
class WaitingInside {
 public:
  WaitingInside(std::uint32_t uid, const fs::path& folder) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(release_[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::chdir(folder.c_str()) != 0) {
        ::_exit(100);
      }
      const char byte = 1;
      [[maybe_unused]] const auto sent = ::write(ready_[1], &byte, 1);
      char go = 0;
      [[maybe_unused]] const auto got = ::read(release_[0], &go, 1);
      const int fd = ::open("written-after-stop", O_WRONLY | O_CREAT, 0600);
      ::_exit(fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 1);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
    char byte = 0;
    waiting_ = ::read(ready_[0], &byte, 1) == 1;
  }
  ~WaitingInside() { (void)finish(); }
  bool waiting() const { return waiting_; }
  // Lets it go and waits for it: its exit code.
  int finish() {
    if (pid_ <= 0) return -1;
    ::close(release_[1]);
    ::close(ready_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool waiting_ = false;
};

class CoreConfinement : public TwoAccountsTest<StandInCore> {
 protected:
  std::filesystem::path attackers_config() {
    return own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  }
};

// The account fills its core's folder as far as it goes, plants a tree 300 folders deep and
// leaves a process of its own waiting at the bottom; /run grows by nothing it wrote, and after
// STOP nothing of the account's is left under /run, not even when that process writes on.
TEST_F(CoreConfinement, TheCoreFolderIsBoundedAndNothingOfItStaysUnderRun) {
  StandInRun run;
  ASSERT_TRUE(run.mounted()) << "no tmpfs could be mounted here";
  CoreProcessSlot bounded(folder.dir.path(), run.runtime_folder());
  test::ServerRun server(bounded);
  const auto config = attackers_config();
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, folder.core()), "OK|Started"));
  const auto own = bounded.account_folder(attacker.uid());
  const std::uint64_t before = run.used_bytes();

  // 1 MiB at a time until the folder is full (or 200 MiB went in, far past any bound).
  const int written_mib = test::run_as_user(attacker.uid(), [&] {
    const int fd = ::open((own / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 255;
    const std::string chunk(1 << 20, 'f');
    int mib = 0;
    while (mib < 200 && ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) ++mib;
    ::close(fd);
    // Room again for what follows.
    ::unlink((own / "filler").c_str());
    return mib;
  });
  EXPECT_LE(static_cast<std::uint64_t>(written_mib) << 20, core_folder_bytes(test::read_file(config).size()));
  EXPECT_GT(written_mib, 0);
  EXPECT_LT(run.used_bytes(), before + (1u << 20)) << "the account's writes landed on /run";

  const int planted = test::run_as_user(attacker.uid(), [&] {
    fs::path deep = own;
    for (int i = 0; i < 300; ++i) {
      deep /= "d";
      if (::mkdir(deep.c_str(), 0700) != 0) return 1;
    }
    return ::symlink("/etc", (deep / "etc-link").c_str()) == 0 ? 0 : 2;
  });
  ASSERT_EQ(planted, 0);
  fs::path bottom = own;
  for (int i = 0; i < 300; ++i) bottom /= "d";
  WaitingInside inside(attacker.uid(), bottom);
  ASSERT_TRUE(inside.waiting());

  ASSERT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
  const auto nothing_of_the_account = [&] {
    for (const auto& [path, owner] : run.entries()) {
      if (owner == attacker.uid() || path.filename().string().find("core-" + std::to_string(attacker.uid())) !=
                                         std::string::npos) {
        return ::testing::AssertionFailure() << "left under /run: " << path;
      }
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(nothing_of_the_account());
  // The process inside still works on what it holds; none of it is under /run.
  EXPECT_EQ(inside.finish(), 0);
  EXPECT_TRUE(nothing_of_the_account());
  EXPECT_LT(run.used_bytes(), before + (1u << 20));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

// The account kills its own core: the service reaps it and frees the slot, so within 3 s the
// other account sees no core running and starts its own.
TEST_F(CoreConfinement, AKilledCoreFreesTheSlotForAnotherAccount) {
  test::ServerRun server(slot);
  ASSERT_TRUE(replies_as(attacker, server, start_request(attackers_config(), folder.core()), "OK|Started"));
  ASSERT_TRUE(slot.held_core());
  const auto pid = slot.held_core()->pid;
  ASSERT_TRUE(replies_as(victim, server, "STATUS", "OK|Running"));
  ASSERT_EQ(test::run_as_user(attacker.uid(), [&] { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : 1; }), 0);

  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::wait_until([&] { return replies_as(victim, server, "STATUS", "OK|Stopped"); },
                               std::chrono::seconds(3)));
  const auto victims = own_file(victim, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  EXPECT_TRUE(replies_as(victim, server, start_request(victims, folder.core()), "OK|Started"));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
  // Reaped, not left a zombie; the attacker's folder went with it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(fs::exists(slot.account_folder(attacker.uid())));
  ASSERT_TRUE(slot.held_core());
  EXPECT_EQ(slot.held_core()->owner_uid, victim.uid());
}

std::set<std::string> environment_of(std::uint32_t pid) {
  const std::string raw = test::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> entries;
  std::istringstream in(raw);
  for (std::string entry; std::getline(in, entry, '\0');) entries.insert(entry);
  return entries;
}

// What each descriptor of the process leads to, above the standard streams.
std::vector<std::string> descriptors_of(std::uint32_t pid) {
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    if (std::stoi(entry.path().filename().string()) <= 2) continue;
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) targets.push_back(target.string());  // else closed since it was listed
  }
  return targets;
}

// A descriptor the service inherited without close-on-exec, and systemd's variables in its
// environment: the core, an account's and root's alike, gets neither, and shows as `mihomo`.
TEST_F(CoreConfinement, TheCoreStartsWithNothingOfTheServicesAndUnderItsName) {
  test::ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  test::ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  const auto marker = homes.path() / "inherited-marker";
  test::write_file(marker, "x");
  const int leaked = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC, as systemd hands descriptors down
  ASSERT_GE(leaked, 3);
  test::ServerRun server(slot);
  struct Case {
    std::string who;
    std::uint32_t uid;
  };
  for (const Case& c : {Case{"an account", attacker.uid()}, Case{"root", 0}}) {
    SCOPED_TRACE(c.who);
    const auto config = c.uid == 0 ? test::write_core_config(homes.path()) : attackers_config();
    const std::string request = start_request(config, folder.core());
    // The core's lines go to the file of the account that started it.
    const auto lines = [&] { return test::read_file(c.uid == 0 ? log.path() : log.account_path(c.uid)); };
    const std::size_t from = lines().size();
    ASSERT_TRUE(c.uid == 0 ? server.request(request) == "OK|Started" : replies_as(attacker, server, request, "OK|Started"));
    const auto pid = slot.held_core()->pid;
    // Up and serving, past what the loader opens while it starts.
    ASSERT_TRUE(test::wait_until([&] { return test::announced_controller_port(lines(), from) != 0; }));
    const auto own = slot.account_folder(c.uid);
    const auto wanted = core_environment(own);
    EXPECT_EQ(environment_of(pid), std::set<std::string>(wanted.begin(), wanted.end()));
    // Only what the core opened itself: its sockets, pipes and event descriptors, files in its
    // own folder.
    for (const auto& target : descriptors_of(pid)) {
      const bool its_own = target.starts_with("socket:") || target.starts_with("pipe:") ||
                           target.starts_with("anon_inode:") || target.starts_with(own.string() + "/");
      EXPECT_TRUE(its_own) << target;
      EXPECT_NE(target, marker.string());
    }
    EXPECT_EQ(test::read_file("/proc/" + std::to_string(pid) + "/comm"), "mihomo\n");
    const auto listed = platform::run_program("ps", {"-o", "comm=", "-p", std::to_string(pid)});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->output, "mihomo\n");
    // Started under the path it was checked at.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), folder.core());
  }
  ::close(leaked);
}

// CAP_NET_ADMIN lets its holder write the network settings in /proc/sys (ports below 1024 opened
// to every account, forwarding, ...): the account's core finds /proc/sys read-only, root's is
// left as it was. The core writes back the value it read, so nothing changes either way.
TEST_F(CoreConfinement, AnAccountsCoreCannotWriteTheNetworkSettings) {
  const test::CoreFolder writing(
      "at=/proc/sys/net/ipv4/ip_unprivileged_port_start\n"
      "if echo \"$(cat $at)\" > $at; then echo sysctl-written; else echo sysctl-refused; fi\n"
      "exec sleep 600\n");
  CoreProcessSlot writing_slot(writing.dir.path());
  test::ServerRun server(writing_slot);
  const auto config = own_file(attacker, "runtime.yaml", "mode: rule\n");
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, writing.core()), "OK|Started"));
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] sysctl-refused"));
  const auto pid = writing_slot.held_core()->pid;
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt"), fs::read_symlink("/proc/self/ns/mnt"));
  ASSERT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));

  const auto roots = homes.path() / "root.yaml";
  test::write_file(roots, "mode: rule\n");
  ASSERT_EQ(server.request(start_request(roots, writing.core())), "OK|Started");
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] sysctl-written"));
  writing_slot.stop_core_process();
}

}  // namespace
}  // namespace pelio::helper
