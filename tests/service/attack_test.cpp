// The service as an unprivileged account on this machine attacks it: with other accounts' and
// root's files, with a file swapped for a link while the service works, against another
// account's core, by holding connections open, and by reading the service's log. Each test makes
// throw-away accounts, so it runs only as root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"
#include "platform/service_ipc.h"
#include "service/service_kit.h"
#include "service/two_accounts.h"
#include "service_log.h"

namespace pelio::helper {
namespace {

using test::b64;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A configuration the service refuses, and the reason it gives.
struct RefusedConfig {
  std::string config;
  std::string reason;
};

class ServiceAttacks : public TwoAccountsTest<ScriptCore> {};

TEST_F(ServiceAttacks, FilesOfRootOrOfAnotherAccountAreRefused) {
  test::ServerRun server(slot);
  const auto root_only = homes.path() / "root-only.yaml";
  test::write_file(root_only, "external-controller: 127.0.0.1:0\nsecret: root-only-text\n");
  fs::permissions(root_only, fs::perms(0600));
  const auto victims = own_file(victim, "victim.yaml", "secret: victim-text\n");
  // A hard link is a name of the attacker's, but the file stays root's.
  const auto hard_link = home_of(attacker) / "linked.yaml";
  ASSERT_EQ(::link(root_only.c_str(), hard_link.c_str()), 0);

  for (const fs::path& path : {root_only, fs::path("/etc/shadow"), victims, hard_link}) {
    EXPECT_TRUE(replies_as(attacker, server, start_request(path, folder.core()),
                           "ERR|Config file not owned by the caller: " + path.string()))
        << path;
  }
  EXPECT_EQ(server.request("STATUS"), "OK|Stopped");

  // The attacker's own file is taken, and the core runs for the attacker.
  const auto own = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  EXPECT_TRUE(replies_as(attacker, server, start_request(own, folder.core()), "OK|Started"));
  ASSERT_TRUE(slot.held_core().has_value());
  EXPECT_EQ(slot.held_core()->owner_uid, attacker.uid());
  // Root may hand the core any file.
  EXPECT_EQ(server.request(start_request(root_only, folder.core())), "OK|Started");
  EXPECT_EQ(log.text().find("victim-text"), std::string::npos);
}

// The configuration is swapped for a link to the victim's file, and back, as fast as the
// attacker can, while it asks for starts. The core prints what it was given, so anything of the
// victim's it ever read would stand in the log.
TEST_F(ServiceAttacks, SwappingTheFileForALinkNeverReachesTheVictimsFile) {
  const test::CoreFolder printing("cat \"$4\"\necho 'RESTful API listening at: 127.0.0.1:1'\nexec sleep 600\n");
  CoreProcessSlot printing_slot(printing.dir.path());
  test::ServerRun server(printing_slot);
  const auto victims = own_file(victim, "victim.yaml", "victim-secret-marker\n");
  fs::permissions(home_of(victim), fs::perms(0755));  // the link must lead somewhere readable by root only
  const auto path = own_file(attacker, "run.yaml", "attacker-own-text\n");
  const auto other = home_of(attacker) / "other.yaml";
  const std::string request = start_request(path, printing.core());

  const int code = test::run_as_user(attacker.uid(), [&] {
    if (::symlink(victims.c_str(), other.c_str()) != 0) return 10;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done.load()) ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    // At least 200 attempts, and on until one start got through: on a loaded machine the swapper
    // may win every race for a while, and a refusal proves nothing about what a start would read.
    int started = 0;
    for (int i = 0; i < 20000 && (i < 200 || started == 0); ++i) {
      if (server.request(request) == "OK|Started") ++started;
    }
    done.store(true);
    swapper.join();
    return started > 0 ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] attacker-own-text"));
  printing_slot.stop_core_process();
  EXPECT_EQ(log.text().find("victim-secret-marker"), std::string::npos);
}

TEST_F(ServiceAttacks, AnotherAccountCannotStopReplaceOrLocateTheCore) {
  test::ServerRun server(slot);
  const auto victims = own_file(victim, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  const auto attackers = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  ASSERT_TRUE(replies_as(victim, server, start_request(victims, folder.core()), "OK|Started"));
  const auto held = slot.held_core();
  ASSERT_TRUE(held.has_value());

  const std::string refusal = "ERR|" + std::string(core_of_another_account_text);
  EXPECT_TRUE(replies_as(attacker, server, "STOP", refusal));
  EXPECT_TRUE(replies_as(attacker, server, start_request(attackers, folder.core()), refusal));
  EXPECT_TRUE(replies_as(attacker, server, "STATUS", "OK|Running"));
  EXPECT_TRUE(test::process_alive(held->pid));
  EXPECT_EQ(slot.held_core()->pid, held->pid);
  EXPECT_TRUE(log.wait_for("[CORE] " + std::string(core_of_another_account_text)));

  // The owner sees and stops its own core; root may stop anyone's.
  EXPECT_TRUE(replies_as(victim, server, "STATUS", "OK|Running|" + std::to_string(held->pid)));
  EXPECT_TRUE(replies_as(victim, server, "STOP", "OK|Stopped"));
  EXPECT_FALSE(test::process_alive(held->pid));
  ASSERT_TRUE(replies_as(victim, server, start_request(victims, folder.core()), "OK|Started"));
  EXPECT_EQ(server.request("STOP"), "OK|Stopped");
  EXPECT_EQ(server.request("STATUS"), "OK|Stopped");
  // With no core held, anyone's STOP is the plain answer.
  EXPECT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
}

// The process ids a forking core printed ("child PID"), once it said it is ready.
std::vector<std::uint32_t> printed_children(const test::LogFile& log) {
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] RESTful API listening at: 127.0.0.1:1"));
  std::vector<std::uint32_t> pids;
  const std::string mark = "[mihomo stdout] child ";
  const auto text = log.text();
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    pids.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at + mark.size()))));
  }
  return pids;
}

// The processes of `uid` (zombies too), and of them those whose program is `program`.
struct AccountProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  std::string program;
};
std::vector<AccountProcess> processes_of(std::uint32_t uid) {
  std::vector<AccountProcess> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The real uid, as the status file has it (the folder's owner follows other rules).
    const std::string status = test::read_file(entry.path() / "status");
    const auto uid_line = status.find("\nUid:\t");
    if (uid_line == std::string::npos || std::stoul(status.substr(uid_line + 6)) != uid) continue;
    const std::string stat_text = test::read_file(entry.path() / "stat");
    const auto open = stat_text.find('(');
    const auto close = stat_text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat_text.size()) continue;
    AccountProcess process;
    process.pid = std::stoi(name);
    process.program = stat_text.substr(open + 1, close - open - 1);
    process.state = stat_text[close + 2];
    process.parent = std::stoi(stat_text.substr(close + 4));
    found.push_back(process);
  }
  return found;
}
std::size_t running(const std::vector<AccountProcess>& processes, const std::string& program) {
  return static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), [&](const AccountProcess& process) {
    return process.program == program && process.state != 'Z';
  }));
}

// The children of this process (the service here) that ended and were never reaped.
std::vector<pid_t> unreaped_children() {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat_text = test::read_file(entry.path() / "stat");
    const auto close = stat_text.rfind(')');
    if (close == std::string::npos || close + 4 >= stat_text.size()) continue;
    if (stat_text[close + 2] == 'Z' && std::stoi(stat_text.substr(close + 4)) == ::getpid()) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// A core that leaves processes of the account behind in every way a shell can: a child in its
// group, one in a session of its own, an orphan in its group and an orphan in a session of its
// own (each with the account's CAP_NET_ADMIN). And in every way it may try to hide among the
// service's own processes: a child, an orphan, and a child with two children of its own, each
// moving into the service's process group first (the service's id is the core's parent's).
// None of them outlives the core: not its STOP, not its own death; nothing of the account is
// left, and no process it ended stays unreaped.
TEST_F(ServiceAttacks, NothingACoreStartedOutlivesIt) {
  constexpr std::size_t shell_children = 4;
  constexpr std::size_t sleepers = shell_children + 5 + 1;  // the joiners' and the core's own
  const test::CoreFolder forking(
      "sleep 600 &\necho \"child $!\"\n"
      "setsid sleep 600 &\necho \"child $!\"\n"
      "(sleep 600 & echo \"child $!\")\n"
      "(setsid sleep 600 & echo \"child $!\")\n"
      "join='setpgrp(0, getpgrp($ARGV[0])); for (2 .. $ARGV[1]) { exec \"sleep\", \"600\" unless fork } "
      "exec \"sleep\", \"600\"'\n"
      "perl -e \"$join\" $PPID 1 &\n"
      "(perl -e \"$join\" $PPID 1 &)\n"
      "perl -e \"$join\" $PPID 3 &\n"
      "echo 'RESTful API listening at: 127.0.0.1:1'\n"
      "exec sleep 600\n");
  CoreProcessSlot forking_slot(forking.dir.path());
  test::ServerRun server(forking_slot);
  const auto config = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  const std::string request = start_request(config, forking.core());
  // Whatever got away is ended here, so a failure leaves nothing running for ten minutes.
  const auto end_the_rest = [&] {
    for (const auto& process : processes_of(attacker.uid())) ::kill(process.pid, SIGKILL);
  };

  for (const bool by_stop : {true, false}) {
    const std::string when = by_stop ? " after STOP" : " after its death";
    ASSERT_TRUE(replies_as(attacker, server, request, "OK|Started"));
    auto pids = printed_children(log);
    ASSERT_GE(pids.size(), shell_children);
    pids.erase(pids.begin(), pids.end() - shell_children);  // this round's
    const auto core = forking_slot.held_pid().value();
    for (const auto pid : pids) EXPECT_TRUE(test::process_alive(pid)) << pid;
    // Each joiner runs sleep once it has tried to join.
    EXPECT_TRUE(test::wait_until([&] { return running(processes_of(attacker.uid()), "sleep") == sleepers; }))
        << running(processes_of(attacker.uid()), "sleep") << " of " << sleepers;
    if (by_stop) {
      EXPECT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
    } else {
      // The account kills its own core; the service finds it dead.
      EXPECT_EQ(test::run_as_user(attacker.uid(), [&] { return ::kill(static_cast<pid_t>(core), SIGKILL); }), 0);
      EXPECT_TRUE(log.wait_for("[CORE] Core process " + std::to_string(core) + " ended by itself"));
      EXPECT_TRUE(test::wait_until([&] { return !forking_slot.held_core().has_value(); }));
    }
    for (const auto pid : pids) EXPECT_FALSE(test::process_alive(pid)) << pid << when;
    EXPECT_FALSE(test::process_alive(core));
    for (const auto& process : processes_of(attacker.uid())) {
      ADD_FAILURE() << process.program << " " << process.pid << " (" << process.state << ", parent " << process.parent
                    << ") is left" << when;
    }
    EXPECT_EQ(unreaped_children(), std::vector<pid_t>()) << when;
    end_the_rest();
  }
}

// A core whose tree keeps leaving processes that end at once (each comes to the service as an
// orphan) while one more, in a session of its own, keeps running: while the core runs, none of
// those that ended stays a zombie of the service, holding a process id of the account; the one
// that runs is left for STOP, which still ends it with the core.
TEST_F(ServiceAttacks, WhatACoresTreeLeavesIsReapedAsItEndsAndStopStillEndsTheRest) {
  const test::CoreFolder forking(
      "(setsid sleep 600 & echo \"child $!\")\n"
      "i=0\nwhile [ $i -lt 300 ]; do (true &); i=$((i + 1)); done\n"
      "echo 'RESTful API listening at: 127.0.0.1:1'\n"
      "exec sleep 600\n");
  CoreProcessSlot forking_slot(forking.dir.path());
  test::ServerRun server(forking_slot);
  const auto config = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, forking.core()), "OK|Started"));
  const auto printed = printed_children(log);
  ASSERT_EQ(printed.size(), 1u);
  const auto sleeper = static_cast<pid_t>(printed.front());
  const auto core = static_cast<pid_t>(forking_slot.held_pid().value());
  // The account's processes the service is the parent of: the core and the orphan that runs.
  const auto service_children = [&] {
    std::vector<std::pair<pid_t, char>> found;
    for (const auto& process : processes_of(attacker.uid())) {
      if (process.parent == ::getpid()) found.emplace_back(process.pid, process.state);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto running_ones = [&] {
    std::vector<std::pair<pid_t, char>> expected{{core, 'S'}, {sleeper, 'S'}};
    std::sort(expected.begin(), expected.end());
    return expected;
  }();
  EXPECT_TRUE(test::wait_until([&] { return service_children() == running_ones; }))
      << service_children().size() << " children of the service, " << unreaped_children().size() << " of them zombies";
  EXPECT_TRUE(test::process_alive(static_cast<std::uint32_t>(core)));

  EXPECT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
  EXPECT_FALSE(test::process_alive(static_cast<std::uint32_t>(sleeper)));
  for (const auto& process : processes_of(attacker.uid())) {
    ADD_FAILURE() << process.program << " " << process.pid << " (" << process.state << ") is left";
    ::kill(process.pid, SIGKILL);
  }
  EXPECT_EQ(unreaped_children(), std::vector<pid_t>());
}

int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ten connections that never send a thing, held by one account against a server that would wait
// ten minutes for each: another account is answered at once all the same.
TEST_F(ServiceAttacks, IdleConnectionsOfOneAccountDoNotLockOthersOut) {
  test::ServerRun server(slot, std::chrono::minutes(10));
  ASSERT_EQ(server.request("VERSION"), test::version_reply());
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgid(attacker.uid()) != 0 || ::setuid(attacker.uid()) != 0) ::_exit(100);
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) held.push_back(connect_to(server.socket()));
    const char byte = held.back() >= 0 ? 1 : 0;
    [[maybe_unused]] const auto sent = ::write(ready[1], &byte, 1);
    char end = 0;
    [[maybe_unused]] const auto got = ::read(release[0], &end, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char connected = 0;
  ASSERT_EQ(::read(ready[0], &connected, 1), 1);
  EXPECT_EQ(connected, 1);
  // Four are kept waiting for their requests; the other six are closed at once.
  const std::string refused = "[IPC] Client refused, too many connections, uid=" + std::to_string(attacker.uid());
  EXPECT_TRUE(test::wait_until([&] {
    const auto text = log.text();
    std::size_t count = 0;
    for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++count;
    return count == 6;
  }));

  const int answered = test::run_as_user(victim.uid(), [&] {
    const auto began = std::chrono::steady_clock::now();
    const auto reply = server.request("VERSION");
    const auto took = std::chrono::steady_clock::now() - began;
    if (reply != test::version_reply()) return 1;
    return took < std::chrono::milliseconds(200) ? 0 : 2;
  });
  EXPECT_EQ(answered, 0);

  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The log holds what each account's core prints: nobody but root may read it.
TEST_F(ServiceAttacks, TheServiceLogIsForRootAlone) {
  fs::permissions(homes.path(), fs::perms(0755));
  const auto folder_path = homes.path() / "logs";
  const auto file = folder_path / "pelio-service.log";
  const auto previous = service_log_path();
  set_service_log_path(file);
  log_core_line("[mihomo stderr] a line of someone's configuration");
  EXPECT_EQ(mode_of(folder_path), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // A log that an earlier version left readable is closed at the next line.
  fs::permissions(folder_path, fs::perms(0755));
  fs::permissions(file, fs::perms(0644));
  log_core_line("[mihomo stderr] another line");
  EXPECT_EQ(mode_of(file), 0600u);
  set_service_log_path(previous);

  const int read_by_attacker = test::run_as_user(attacker.uid(), [&] {
    const int fd = ::open(file.c_str(), O_RDONLY);
    return fd < 0 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(read_by_attacker, 0);
  EXPECT_NE(test::read_file(file).find("another line"), std::string::npos);
}

// 5,000 requests of 4 KiB each from one account: the log keeps their command, size and caller
// for a while, then a count, never a body, and its folder stays under its cap. The service
// still answers the next request at once.
TEST_F(ServiceAttacks, AFloodOfRequestsDoesNotFillTheDisk) {
  test::ServerRun server(slot);
  const std::string body = "START|" + std::string(platform::helper_ipc_message_limit - 6, 'Q');
  const int flooded = test::run_as_user(attacker.uid(), [&] {
    for (int i = 0; i < 5000; ++i) {
      if (!server.request(body)) return 1;
    }
    return 0;
  });
  ASSERT_EQ(flooded, 0);

  const auto text = log.text();
  EXPECT_LE(test::folder_bytes(log.path().parent_path()), service_log_folder_bytes);
  EXPECT_LT(text.size(), 256u * 1024);
  EXPECT_EQ(text.find("QQQQQQQQQQQQQQQQ"), std::string::npos);
  EXPECT_NE(text.find("[IPC] Received request: START (4096 bytes), uid=" + std::to_string(attacker.uid())),
            std::string::npos);

  for (const auto* user : {&attacker, &victim}) {
    const int answered = test::run_as_user(user->uid(), [&] {
      const auto began = std::chrono::steady_clock::now();
      const auto reply = server.request("VERSION");
      const auto took = std::chrono::steady_clock::now() - began;
      if (reply != test::version_reply()) return 1;
      return took < std::chrono::milliseconds(200) ? 0 : 2;
    });
    EXPECT_EQ(answered, 0) << user->uid();
  }
  // The victim's lines are still written while the attacker's are counted.
  EXPECT_TRUE(log.wait_for("[IPC] Sending response: OK (8 bytes)"));
  EXPECT_NE(log.text().find("uid=" + std::to_string(victim.uid()) + ", pid="), std::string::npos);
}

// 30,000 connections from uid nobody (no human account, so each is refused) that send nothing:
// what they make the service write counts against that uid, in its own file, and the service's
// own file gets at most a few lines; its first lines stay.
TEST_F(ServiceAttacks, BareConnectionsFromAnyUidDoNotReachTheServicesOwnLog) {
  log_service_line("Status set to Running");
  test::ServerRun server(slot);
  ASSERT_EQ(server.request("VERSION"), test::version_reply());
  // The reply reaches the client before the server writes that the connection is gone: count
  // once that line is there, so it is not taken for one of the refused connections' lines.
  ASSERT_TRUE(log.wait_for("[IPC] Client disconnected"));
  const auto lines = [&] { return test::count_of(test::read_file(log.path()), "\n"); };
  const std::size_t before = lines();
  constexpr std::uint32_t nobody = 65534;
  const int connected = test::run_as_user(nobody, [&] {
    for (int i = 0; i < 30000; ++i) {
      const int fd = connect_to(server.socket());
      if (fd < 0) return 1;
      ::close(fd);
    }
    return 0;
  });
  ASSERT_EQ(connected, 0);
  // The last of them has been dealt with once a later request is answered.
  EXPECT_EQ(server.request("VERSION"), test::version_reply());
  // That request's own four lines, and at most a failed accept and its count.
  EXPECT_LE(lines(), before + 6);
  EXPECT_NE(test::read_file(log.path()).find("] Status set to Running\n"), std::string::npos);
  EXPECT_NE(log.account_text(nobody).find("[IPC] Client refused, uid=65534"), std::string::npos);
  EXPECT_LE(test::folder_bytes(log.path().parent_path()), service_log_folder_bytes + service_log_account_bytes);
}

// Whether the process may still gain the right to listen below port 1024: its capability
// bounding set holds it.
bool may_bind_low_ports(std::uint32_t pid) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("CapBnd:");
  if (at == std::string::npos) return false;
  const auto bounding = std::stoull(status.substr(at + 7), nullptr, 16);
  constexpr int net_bind_service = 10;
  return (bounding >> net_bind_service & 1U) != 0;
}

// The START check stays the first line (root's core, and the core on Windows, still have
// rights the account lacks): an account's configuration may not have its core listen where only
// root may, open its controller to the network, or read and write files outside its own folder.
TEST_F(ServiceAttacks, AnAccountsConfigurationCannotUseRootsRights) {
  test::ServerRun server(slot);
  const RefusedConfig refused[] = {
      {"mixed-port: 81\nexternal-controller: 127.0.0.1:0\n",
       "mixed-port uses port 81, below 1024, where only root may listen"},
      {"external-controller: 127.0.0.1:82\n", "external-controller uses port 82, below 1024, where only root may listen"},
      {"external-controller: 0.0.0.0:9090\n", "external-controller 0.0.0.0:9090 is not on loopback (127.0.0.1 or ::1)"},
      {"external-controller: 127.0.0.1:0\nproxy-providers:\n  p: {type: http, url: http://127.0.0.1:1/, path: "
       "/etc/cron.d/pelio}\n",
       "proxy-providers p path /etc/cron.d/pelio is outside the core's working folder"},
      {"external-controller: 127.0.0.1:0\nexternal-ui: /root\n", "external-ui /root is outside the core's working folder"},
  };
  for (const auto& c : refused) {
    const auto config = own_file(attacker, "runtime.yaml", c.config);
    EXPECT_TRUE(replies_as(attacker, server, start_request(config, folder.core()), "ERR|Configuration refused: " + c.reason))
        << c.config;
    EXPECT_FALSE(slot.held_core().has_value()) << c.config;
  }
  EXPECT_FALSE(fs::exists(slot.account_folder(attacker.uid())));

  // TUN with its routing, a loopback controller and a provider in its own folder are the
  // account's to use.
  const auto allowed = own_file(attacker, "runtime.yaml",
                                "mixed-port: 7890\nexternal-controller: 127.0.0.1:0\n"
                                "tun: {enable: true, stack: mixed, auto-route: true, dns-hijack: [any:53]}\n"
                                "dns: {enable: true, listen: 0.0.0.0:1053}\n"
                                "proxy-providers:\n  p: {type: http, url: http://127.0.0.1:1/, path: ./providers/p.yaml}\n");
  EXPECT_TRUE(replies_as(attacker, server, start_request(allowed, folder.core()), "OK|Started"));
  // Nor can the account's core take a low port later, when told to through its controller.
  ASSERT_TRUE(slot.held_core().has_value());
  EXPECT_FALSE(may_bind_low_ports(slot.held_core()->pid));
  EXPECT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
  // Root may configure its core as it likes.
  const auto roots = homes.path() / "root.yaml";
  test::write_file(roots, "mixed-port: 81\nexternal-controller: 127.0.0.1:0\n");
  EXPECT_EQ(server.request(start_request(roots, folder.core())), "OK|Started");
  ASSERT_TRUE(slot.held_core().has_value());
  EXPECT_TRUE(may_bind_low_ports(slot.held_core()->pid));
}

// The copy of an account's configuration and the country database go when its core stops,
// however it is stopped.
TEST_F(ServiceAttacks, AnAccountsFolderGoesWithItsCore) {
  test::ServerRun server(slot);
  test::write_file(folder.dir.path() / "geoip.metadb", "country database");
  const auto attackers = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  const auto victims = own_file(victim, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  const auto attacker_folder = slot.account_folder(attacker.uid());
  const auto victim_folder = slot.account_folder(victim.uid());

  ASSERT_TRUE(replies_as(attacker, server, start_request(attackers, folder.core()), "OK|Started"));
  EXPECT_TRUE(fs::is_regular_file(attacker_folder / "config.yaml"));
  EXPECT_TRUE(fs::is_regular_file(attacker_folder / "geoip.metadb"));
  EXPECT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
  EXPECT_FALSE(fs::exists(attacker_folder));

  // Replaced by root's core, the victim's folder goes; root's goes at the service's stop.
  ASSERT_TRUE(replies_as(victim, server, start_request(victims, folder.core()), "OK|Started"));
  EXPECT_TRUE(fs::exists(victim_folder));
  ASSERT_EQ(server.request(start_request(attackers, folder.core())), "OK|Started");
  EXPECT_FALSE(fs::exists(victim_folder));
  EXPECT_TRUE(fs::exists(slot.account_folder(0)));
  slot.stop_core_process();
  EXPECT_FALSE(fs::exists(slot.account_folder(0)));
  // The other accounts' folders and the folder above them are left as they are.
  EXPECT_TRUE(fs::is_directory(attacker_folder.parent_path()));
}

}  // namespace
}  // namespace pelio::helper
