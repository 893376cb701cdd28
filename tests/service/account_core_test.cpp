// An account attacks the service through the core the service runs for it: the core runs as
// that account, so what its controller is told later (a reload from another account's file or
// root's, a port below 1024) meets the system's own refusal, whatever the core's own rules say;
// what the account plants in the core's folder is never followed; and a core that floods its
// output cannot push the service's lines or another account's out of the log. Each test makes
// throw-away accounts, so it runs only as root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core_process.h"
#include "kit/http_client.h"
#include "service/service_kit.h"
#include "service/two_accounts.h"
#include "service_log.h"

namespace pelio::helper {
namespace {

using test::b64;
namespace fs = std::filesystem;

// A field of /proc/<pid>/status, as it stands after its name and tab.
std::string status_field(std::uint32_t pid, const std::string& name) {
  std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

struct stat stat_of(const fs::path& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st;
}

class AccountCoreAttacks : public TwoAccountsTest<StandInCore> {
 protected:
  // Starts the attacker's core and waits for its controller to answer; its port, or 0.
  int start_attackers_core(const test::ServerRun& server) {
    const auto config = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
    if (!replies_as(attacker, server, start_request(config, folder.core()), "OK|Started")) return 0;
    int port = 0;
    test::wait_until([&] { return (port = test::announced_controller_port(log.text())) != 0; });
    if (port == 0) return 0;
    return test::wait_until([&] { return test::http_request(port, "GET", "/version").status == 200; }) ? port : 0;
  }
};

// The account's ids and groups, CAP_NET_ADMIN alone (for TUN), no way to more, in a folder of
// its own that holds the service's files.
TEST_F(AccountCoreAttacks, TheAccountsCoreRunsAsTheAccountWithTheTunRightAlone) {
  test::ServerRun server(slot);
  ASSERT_NE(start_attackers_core(server), 0);
  const auto pid = slot.held_core()->pid;
  const auto identity = platform::account_identity(attacker.uid());
  ASSERT_TRUE(identity);
  const std::string uid = std::to_string(attacker.uid());
  const std::string gid = std::to_string(identity->gid);
  EXPECT_EQ(status_field(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(status_field(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  std::vector<std::uint32_t> groups;
  std::istringstream listed(status_field(pid, "Groups"));
  for (std::uint32_t group; listed >> group;) groups.push_back(group);
  auto expected_groups = identity->groups;
  std::sort(groups.begin(), groups.end());
  std::sort(expected_groups.begin(), expected_groups.end());
  EXPECT_EQ(groups, expected_groups);
  constexpr const char* net_admin_alone = "0000000000001000";
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status_field(pid, set), net_admin_alone) << set;
  }
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");

  const auto own = slot.account_folder(attacker.uid());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), own);
  EXPECT_EQ(stat_of(own).st_uid, attacker.uid());
  EXPECT_EQ(stat_of(own).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(own / "config.yaml").st_uid, attacker.uid());
  // Another account cannot enter it.
  EXPECT_EQ(test::run_as_user(victim.uid(), [&] { return ::access(own.c_str(), X_OK) == 0 ? 1 : 0; }), 0);
}

// The account's own core is told to load another account's 0600 file, /etc/shadow, and a file of
// root's alone that the service placed inside the core's own folder (so no rule about folders
// can be what refuses it): the system refuses the core each read. A file of the account's own
// there loads, so the reload itself works.
TEST_F(AccountCoreAttacks, AReloadThroughTheControllerReadsNoFileTheAccountCannot) {
  test::ServerRun server(slot);
  const int port = start_attackers_core(server);
  ASSERT_NE(port, 0);
  const std::string node = "proxies:\n  - {name: %s, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
                           "password: x}\n";
  const auto with_node = [&](const std::string& name) { return node.substr(0, node.find("%s")) + name + node.substr(node.find("%s") + 2); };
  const auto victims = own_file(victim, "sub.yaml", with_node("victim-paid-node"));
  const auto own = slot.account_folder(attacker.uid());
  const auto roots = own / "root-only.yaml";
  test::write_file(roots, with_node("root-only-node"));
  fs::permissions(roots, fs::perms(0600));
  const auto attackers = own / "mine.yaml";
  test::write_file(attackers, with_node("attacker-own-node"));
  ASSERT_EQ(::chown(attackers.c_str(), attacker.uid(), attacker.uid()), 0);

  for (const fs::path& path : {victims, fs::path("/etc/shadow"), roots}) {
    const auto reply = test::http_request(port, "PUT", "/configs?force=true", R"({"path":")" + path.string() + R"("})");
    EXPECT_NE(reply.status, 204) << path << ": " << reply.body;
    EXPECT_NE(reply.status, 0) << path;
  }
  const auto listed = test::http_request(port, "GET", "/proxies");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("victim-paid-node"), std::string::npos);
  EXPECT_EQ(listed.body.find("root-only-node"), std::string::npos);

  EXPECT_EQ(test::http_request(port, "PUT", "/configs?force=true", R"({"path":")" + attackers.string() + R"("})").status,
            204);
  EXPECT_NE(test::http_request(port, "GET", "/proxies").body.find("attacker-own-node"), std::string::npos);
  EXPECT_EQ(log.text().find("victim-paid-node"), std::string::npos);
}

// Ports below 1024 asked for later, by a patch or by a reload of the account's own file: the
// system refuses the bind.
TEST_F(AccountCoreAttacks, APortBelow1024AskedThroughTheControllerIsRefused) {
  test::ServerRun server(slot);
  const int port = start_attackers_core(server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(test::http_request(port, "PATCH", "/configs", R"({"mixed-port":80})").status, 204);
  EXPECT_TRUE(test::wait_until([&] {
    return log.account_text(attacker.uid()).find("listen tcp 127.0.0.1:80: bind: Permission denied") != std::string::npos;
  }));
  const auto own = slot.account_folder(attacker.uid());
  const auto low = own / "low.yaml";
  test::write_file(low, "mixed-port: 443\n");
  ASSERT_EQ(::chown(low.c_str(), attacker.uid(), attacker.uid()), 0);
  test::http_request(port, "PUT", "/configs?force=true", R"({"path":")" + low.string() + R"("})");
  EXPECT_TRUE(test::wait_until([&] {
    return log.account_text(attacker.uid()).find("listen tcp 127.0.0.1:443: bind: Permission denied") != std::string::npos;
  }));
}

// While its core runs the account fills the core's folder with links to other accounts' and
// root's files and folders and a tree 300 folders deep; the service's next
// start of its core and its stop follow none of them.
TEST_F(AccountCoreAttacks, WhatTheAccountPlantsInItsFolderIsNeverFollowed) {
  test::ServerRun server(slot);
  const auto victims = own_file(victim, "sub.yaml", "victim-text\n");
  const auto keep = homes.path() / "keep";
  fs::create_directory(keep);
  test::write_file(keep / "root-file", "root-text\n");
  fs::permissions(keep, fs::perms(0755));
  ASSERT_NE(start_attackers_core(server), 0);
  const auto own = slot.account_folder(attacker.uid());

  const int planted = test::run_as_user(attacker.uid(), [&] {
    fs::remove(own / "config.yaml");
    if (::symlink(victims.c_str(), (own / "config.yaml").c_str()) != 0) return 1;
    if (::symlink(keep.c_str(), (own / "folder-link").c_str()) != 0) return 2;
    if (::symlink((keep / "root-file").c_str(), (own / "geoip.metadb").c_str()) != 0) return 3;
    fs::path deep = own;
    for (int i = 0; i < 300; ++i) {
      deep /= "d";
      if (::mkdir(deep.c_str(), 0700) != 0) return 4;
    }
    return 0;
  });
  ASSERT_EQ(planted, 0);

  // A new start of the core replaces the folder; then the stop takes it away.
  const auto config = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, folder.core()), "OK|Started"));
  EXPECT_FALSE(fs::is_symlink(own / "config.yaml"));
  EXPECT_EQ(test::read_file(own / "config.yaml"), "external-controller: 127.0.0.1:0\n");
  EXPECT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
  // Nothing of it is left under another name either.
  for (const auto& entry : fs::directory_iterator(own.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(own.filename().string()), std::string::npos) << entry.path();
  }

  EXPECT_EQ(test::read_file(victims), "victim-text\n");
  EXPECT_EQ(stat_of(victims).st_uid, victim.uid());
  EXPECT_EQ(test::read_file(keep / "root-file"), "root-text\n");
  EXPECT_EQ(stat_of(keep).st_uid, 0u);
  EXPECT_EQ(stat_of(keep / "root-file").st_uid, 0u);
}

// One account's core prints 3.9 KB lines without end: they count against that account (its
// per-minute share, then a count line) in a file of its own, so the service's first lines and
// the other account's record stay, and the folder stays under its caps. The log's clock runs a
// hundred times fast, so the minutes pass while the core prints.
TEST_F(AccountCoreAttacks, ACoreFloodingItsOutputCannotWipeTheLog) {
  const auto began = std::chrono::steady_clock::now();
  set_service_log_clock([began] { return began + (std::chrono::steady_clock::now() - began) * 100; });
  struct ClockBack {
    ~ClockBack() { set_service_log_clock({}); }
  } clock_back;
  log_service_line("service_main called");
  log_service_line("Status set to Running");

  const test::CoreFolder flooding(
      "line=$(head -c 3900 /dev/zero | tr '\\0' x)\n"
      "i=0\n"
      "while :; do echo \"$line\"; i=$((i + 1)); [ $((i % 500)) -eq 0 ] && echo $i > progress; done\n");
  CoreProcessSlot flooding_slot(flooding.dir.path());
  test::ServerRun server(flooding_slot);
  struct StopCore {
    CoreProcessSlot& slot;
    ~StopCore() { slot.stop_core_process(); }
  } stop_core{flooding_slot};
  ASSERT_TRUE(replies_as(victim, server, "STATUS", "OK|Stopped"));
  const std::string victims_record = "[IPC] Received request: STATUS (6 bytes), uid=" + std::to_string(victim.uid());

  const auto config = own_file(attacker, "runtime.yaml", "mode: rule\n");
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, flooding.core()), "OK|Started"));
  // 3,000 lines of 3.9 KB: more than all the service's files hold together.
  const auto progress = flooding_slot.account_folder(attacker.uid()) / "progress";
  ASSERT_TRUE(test::wait_until([&] { return std::atoi(test::read_file(progress).c_str()) >= 3000; },
                               std::chrono::seconds(60)));
  const std::string count_line = " lines for uid=" + std::to_string(attacker.uid()) + " were not logged (more than " +
                                 std::to_string(service_log_account_lines) + " a minute)";
  EXPECT_TRUE(test::wait_until([&] {
    return (log.account_text(attacker.uid()) + test::read_file(log.account_path(attacker.uid()).string() + ".1"))
               .find(count_line) != std::string::npos;
  }));
  flooding_slot.stop_core_process();

  const auto service_text = test::read_file(log.path());
  EXPECT_NE(service_text.find("] service_main called\n"), std::string::npos);
  EXPECT_NE(service_text.find("] Status set to Running\n"), std::string::npos);
  EXPECT_EQ(service_text.find("[mihomo stdout]"), std::string::npos);
  EXPECT_NE(log.account_text(victim.uid()).find(victims_record), std::string::npos);
  EXPECT_NE(log.account_text(attacker.uid()).find("] [CORE] [mihomo stdout] xxxx"), std::string::npos);
  EXPECT_LE(test::folder_bytes(log.path().parent_path()), service_log_folder_bytes + 2 * service_log_account_bytes);
}

// The country database is placed once per change of the shipped file: every start of a core
// links the one copy the service keeps, and a changed shipped file makes a new copy once.
TEST_F(AccountCoreAttacks, TheCountryDatabaseIsCopiedOncePerChange) {
  test::ServerRun server(slot);
  const auto shipped = folder.dir.path() / "geoip.metadb";
  test::write_file(shipped, "country database one");
  const auto config = own_file(attacker, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  const auto placed = slot.account_folder(attacker.uid()) / "geoip.metadb";

  ASSERT_TRUE(replies_as(attacker, server, start_request(config, folder.core()), "OK|Started"));
  const auto first = stat_of(placed);
  EXPECT_EQ(test::read_file(placed), "country database one");
  EXPECT_EQ(first.st_uid, 0u);
  EXPECT_EQ(first.st_mode & 07777, 0644u);
  ASSERT_TRUE(replies_as(attacker, server, "STOP", "OK|Stopped"));
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, folder.core()), "OK|Started"));
  EXPECT_EQ(stat_of(placed).st_ino, first.st_ino);
  EXPECT_EQ(test::read_file(placed), "country database one");
  EXPECT_EQ(test::count_of(log.text(), "Placed geoip.metadb"), 1u);
  // The account's core may read it and not change it.
  EXPECT_EQ(test::run_as_user(attacker.uid(), [&] { return ::access(placed.c_str(), W_OK) == 0 ? 1 : 0; }), 0);

  test::write_file(shipped, "country database two, a new one");
  ASSERT_TRUE(replies_as(attacker, server, start_request(config, folder.core()), "OK|Started"));
  EXPECT_NE(stat_of(placed).st_ino, first.st_ino);
  EXPECT_EQ(test::read_file(placed), "country database two, a new one");
  EXPECT_EQ(test::count_of(log.text(), "Placed geoip.metadb"), 2u);
}

// A caller whose uid no account has (a process left running after its account was removed)
// gets no core: there are no groups to give it, and root's would be wrong.
TEST_F(AccountCoreAttacks, ACallerWithoutAnAccountGetsNoCore) {
  test::ServerRun server(slot);
  constexpr std::uint32_t nobodys = 59999;
  if (platform::account_identity(nobodys)) GTEST_SKIP() << "uid " << nobodys << " has an account on this machine";
  const auto config = homes.path() / "orphan.yaml";
  test::write_file(config, "external-controller: 127.0.0.1:0\n");
  ASSERT_EQ(::chown(config.c_str(), nobodys, nobodys), 0);
  EXPECT_EQ(test::run_as_user(nobodys, [&] {
              return server.request(start_request(config, folder.core())) ==
                             "ERR|No account is known for uid " + std::to_string(nobodys)
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_FALSE(slot.held_core());
  EXPECT_FALSE(fs::exists(slot.account_folder(nobodys)));
}

}  // namespace
}  // namespace pelio::helper
