// Whatever shape the configuration has, the core the client starts answers on 127.0.0.1 at the
// client's port with the client's secret, or no core runs at all: every form YAML allows for the
// keys the start readies (multi-line scalars, quoted, explicit and tagged keys, a byte-order mark,
// anchors, merge keys, comments, document markers, flow style, other line breaks), started from
// the subscription as the panel sent it (restart_core with no runtime.yaml) and through the
// generated runtime.yaml (start_core). What the core read is checked with libyaml's own loader.

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "config/settings/settings_manager.h"
#include "corectl_fixture.h"
#include "kit/http_client.h"
#include "kit/yaml_reader.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The local addresses ("7F000001", "00000000000000000000000001000000") of every TCP socket the
// process listens on, from /proc.
std::vector<std::string> listening_addresses(std::uint32_t pid) {
  std::set<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) found.push_back(local.substr(0, local.find(':')));
    }
  }
  return found;
}

// 127.0.0.0/8 (the kernel writes the address's bytes in host order: 127 is the last pair), ::1,
// or 127.x as an IPv4-mapped address.
bool is_loopback(const std::string& address) {
  if (address.size() == 8) return address.ends_with("7F");
  return address == "00000000000000000000000001000000" ||
         (address.starts_with("0000000000000000FFFF0000") && address.ends_with("7F"));
}

std::string replaced(std::string text, std::string_view mark, const std::string& by) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

class StartShapes : public test::CoreTest {
 protected:
  StartShapes() {
    core_manager().set_timings(short_timings());
    UserSettings settings = default_user_settings();
    settings.proxy.mixed_port = static_cast<std::uint16_t>(test::free_loopback_port());
    settings.proxy.controller_port = static_cast<std::uint16_t>(test::free_loopback_port());
    const auto saved = SettingsManager(data_dir()).save_settings_to_disk(settings);
    EXPECT_TRUE(saved.has_value());
  }

  CommandAnswer call(std::string_view name) {
    auto answer = dispatcher_.invoke_and_wait(name, Json::object());
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{});
  }

  // The file the running core was given: the argument after its -f.
  static fs::path file_the_core_reads(std::uint32_t pid) {
    std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::istringstream in(cmdline);
    for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == "-f") return arguments[i + 1];
    }
    return {};
  }

  // The core runs on exactly what the client readied: one top-level secret, the client's; one
  // controller, on 127.0.0.1 at the client's port, and no other controller; the controller wants
  // that secret; and none of its listeners is open beyond the loopback.
  void expect_readied_core() {
    const auto pid = core_manager().child_pid();
    ASSERT_TRUE(pid.has_value());
    const std::optional<std::string> secret = core_manager().get_api().secret();
    ASSERT_TRUE(secret.has_value());
    const std::string base_url = core_manager().get_api().base_url();
    ASSERT_TRUE(base_url.starts_with("http://127.0.0.1:")) << base_url;
    const std::string port = base_url.substr(17);

    const std::string text = test::read_file(file_the_core_reads(*pid));
    const auto top = test::read_top_level(text);
    ASSERT_TRUE(top.has_value()) << top.error() << "\n" << text;
    EXPECT_EQ(top->count("secret"), 1U) << text;
    EXPECT_EQ(top->value("secret"), secret) << text;
    EXPECT_EQ(top->count("external-controller"), 1U) << text;
    EXPECT_EQ(top->value("external-controller"), "127.0.0.1:" + port) << text;
    EXPECT_FALSE(top->has_merge()) << text;
    for (const char* other : {"external-controller-tls", "external-controller-unix", "external-controller-pipe"}) {
      EXPECT_EQ(top->count(other), 0U) << other << "\n" << text;
    }

    const int controller = std::stoi(port);
    EXPECT_EQ(test::http_request(controller, "GET", "/version", {}, {{"Authorization", "Bearer " + *secret}}).status, 200);
    EXPECT_EQ(test::http_request(controller, "GET", "/version").status, 401);
    EXPECT_EQ(test::http_request(controller, "GET", "/version", {}, {{"Authorization", "Bearer theirs"}}).status, 401);

    const auto listening = listening_addresses(*pid);
    EXPECT_FALSE(listening.empty());
    for (const auto& address : listening) EXPECT_TRUE(is_loopback(address)) << address;
  }

  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

TEST_F(StartShapes, TheCoreRunsOnTheReadiedKeysOrDoesNotRunAtAll) {
  const struct {
    std::string_view name;
    std::string sub;  // {C}: a free port, {T}: another one, {M}: a free mixed port
    std::string_view refused;  // empty: the core starts; else a part of the start's error
  } cases[] = {
      {"a double-quoted value over lines, one reading like the secret",
       "mixed-port: {M}\nexternal-controller: 127.0.0.1:{C}\nx-note: \"a\nsecret: planted\nb\"\nrules:\n- MATCH,DIRECT\n", ""},
      {"a single-quoted value of a list over lines",
       "external-controller: 127.0.0.1:{C}\nx-notes:\n  - 'a\nsecret: planted\nb'\n", ""},
      {"a quoted key", "\"external-controller\": 0.0.0.0:{C}\nsecret: theirs\nmixed-port: {M}\n", ""},
      {"a byte-order mark", "\xEF\xBB\xBF" "external-controller: 0.0.0.0:{C}\nsecret: theirs\nmixed-port: {M}\n", ""},
      {"explicit keys", "? external-controller\n: 0.0.0.0:{C}\n? secret\n: theirs\nmixed-port: {M}\n", ""},
      {"a merge key", "<<: {external-controller: '0.0.0.0:{C}', secret: theirs}\nmixed-port: {M}\n", ""},
      {"a merge key of an anchor, and a secret of the file's own before it",
       "x-base: &base\n  external-controller: 0.0.0.0:{C}\n  secret: theirs\nsecret: own\n<<: [*base, {port: {T}}]\n", ""},
      {"anchors and aliases", "x-a: &addr 0.0.0.0:{C}\nexternal-controller: *addr\nsecret: &s theirs\nx-b: *s\n", ""},
      {"tagged keys and values", "!!str external-controller: !!str 0.0.0.0:{C}\n!!str secret: theirs\n", ""},
      {"comments", "# secret: planted\nexternal-controller: 0.0.0.0:{C} # secret: x\nsecret: theirs #\n", ""},
      {"document markers", "%YAML 1.1\n---\nexternal-controller: 0.0.0.0:{C}\nsecret: theirs\n...\n", ""},
      {"flow style", "{external-controller: '0.0.0.0:{C}', secret: theirs, mixed-port: {M}, rules: ['MATCH,DIRECT']}\n", ""},
      {"a flow list over lines", "external-controller: 127.0.0.1:{C}\nx-list: [a,\nsecret: planted,\nb]\n", ""},
      {"a block scalar", "x-note: |\n  secret: planted\nexternal-controller: 0.0.0.0:{C}\nsecret: theirs\n", ""},
      {"carriage returns alone", "x-note: y\rexternal-controller: 0.0.0.0:{C}\rsecret: theirs\r", ""},
      {"a Unicode line separator", "x-note: y\u2028external-controller: 0.0.0.0:{C}\nsecret: theirs\n", ""},
      {"other controllers", "external-controller: 127.0.0.1:{C}\nexternal-controller-tls: 0.0.0.0:{T}\n"
                            "external-controller-unix: core.sock\nsecret: theirs\n", ""},
      {"no controller and no secret", "mixed-port: {M}\nrules:\n- MATCH,DIRECT\n", ""},
      {"a controller that is no address", "external-controller: [0.0.0.0, {C}]\nsecret: theirs\n", ""},
      {"a key given twice", "secret: a\nexternal-controller: 127.0.0.1:{C}\nsecret: b\n", "duplicate key `secret`"},
      {"a key given twice, once quoted", "secret: a\n\"secret\": b\n", "duplicate key `secret`"},
      {"two documents", "secret: a\n---\nsecret: b\n", "more than one document"},
      {"a merge key of no mapping", "<<: 5\nsecret: a\n", "merge key"},
      {"a list", "- a\n- b\n", "no mapping"},
      {"no YAML", "secret: [unclosed\n", "did not find expected"},
      {"empty", "", "no mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = replaced(replaced(replaced(c.sub, "{C}", std::to_string(test::free_loopback_port())), "{T}",
                                              std::to_string(test::free_loopback_port())),
                                     "{M}", std::to_string(test::free_loopback_port()));
    for (const std::string_view command : {"restart_core", "start_core"}) {
      SCOPED_TRACE(command);
      test::write_file(data_dir() / "sub.yaml", sub);
      fs::remove(data_dir() / "runtime.yaml");
      logs_.clear();
      const CommandAnswer answer = call(command);
      if (c.refused.empty()) {
        EXPECT_TRUE(answer.ok) << answer.text;
        if (answer.ok) expect_readied_core();
        // The panel's file is parsed whole; runtime.yaml, just written by the client, is readied
        // by its lines.
        EXPECT_TRUE(logs_.contains(command == "start_core" ? "its readied lines as this client wrote them"
                                                           : "the whole file parsed"));
        EXPECT_TRUE(call("stop_core").ok);
      } else {
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text.find(c.refused), std::string::npos) << answer.text;
        EXPECT_TRUE(spawned_pids().empty()) << "a core was started";
        EXPECT_FALSE(core_manager().child_pid().has_value());
      }
    }
  }
}

// A file past the size limit is refused before it is read, in words, and no core runs.
TEST_F(StartShapes, AFileBeyondTheLimitIsRefusedInWords) {
  std::string sub = "external-controller: 127.0.0.1:" + std::to_string(test::free_loopback_port()) + "\nx-pad: '";
  sub.append((std::size_t{32} << 20) + 1, 'a');
  sub += "'\n";
  for (const std::string_view command : {"restart_core", "start_core"}) {
    SCOPED_TRACE(command);
    test::write_file(data_dir() / "sub.yaml", sub);
    fs::remove(data_dir() / "runtime.yaml");
    const CommandAnswer answer = call(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("larger than 33554432 bytes"), std::string::npos) << answer.text.substr(0, 300);
    EXPECT_TRUE(spawned_pids().empty());
  }
}

}  // namespace
}  // namespace pelio
