// The core commands through the dispatcher, with the stand-in core in the program folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>

#include "config/mihomo/controller_access.h"
#include "config/mihomo/runtime_config.h"
#include "config/settings/settings_manager.h"
#include "corectl_fixture.h"
#include "corectl/foreign_listener.h"
#include "events/emitter_config.h"
#include "kit/http_client.h"
#include "lib/dispatcher.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"
#include "system/system_proxy.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreConfigText;
using Json = nlohmann::ordered_json;

constexpr const char* kSubscription = R"(proxies:
  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: node-b, type: socks5, server: 127.0.0.1, port: 1081}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b]}
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,DIRECT
)";

// A TCP listener on 127.0.0.1 that accepts by its backlog only: enough for a delay test's connect.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A subscription in the shapes providers publish: every protocol the core speaks with the options
// it takes (TLS, transports, plugins, reality), flag-and-city names with a repeated one every 97
// nodes, a classic HTTP `port` on the client's own mixed port, groups by name and a rule set. The
// servers are all this computer.
std::string generated_subscription(int nodes, int clash_port, std::set<std::string>& distinct) {
  const char* places[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国 洛杉矶", "🇸🇬 新加坡", "🇹🇼 台湾", "🇬🇧 UK London", "🇩🇪 DE Frankfurt"};
  std::string proxies;
  std::string names;
  for (int i = 0; i < nodes; ++i) {
    const int shape = i % 7;
    // Every 97th node repeats the name of the one before it, as merged provider lists do.
    const int number = i % 97 == 96 ? i - 1 : i;
    const std::string name = std::string(places[number % 7]) + " " + std::to_string(number) + " | IEPL";
    distinct.insert(name);
    const std::string port = std::to_string(10000 + i % 50000);
    std::string line = "  - {name: \"" + name + "\", server: 127.0.0.1, port: " + port + ", ";
    switch (shape) {
      case 0: line += "type: vmess, uuid: 2b7c6a51-3f3e-4d8e-9e3a-0c1d2e3f4a5b, alterId: 0, cipher: auto, tls: true, "
                      "network: ws, ws-opts: {path: /ray, headers: {Host: cdn.example.com}}, servername: cdn.example.com, udp: true}"; break;
      case 1: line += "type: trojan, password: \"" + std::to_string(100000 + i) + "\", sni: t.example.com, "
                      "skip-cert-verify: true, udp: true}"; break;
      case 2: line += i % 2 ? "type: ss, cipher: aes-256-gcm, password: pw, plugin: obfs, plugin-opts: {mode: tls, host: bing.com}}"
                            : "type: ss, cipher: chacha20-ietf-poly1305, password: pw, plugin: v2ray-plugin, "
                              "plugin-opts: {mode: websocket, tls: true, host: v.example.com, path: /v}}"; break;
      case 3: line += "type: hysteria, auth-str: secret, up: '100 Mbps', down: '500 Mbps', protocol: udp, sni: h.example.com, "
                      "alpn: [h3], skip-cert-verify: false}"; break;
      case 4: line += "type: hysteria2, password: pw, sni: h2.example.com, obfs: salamander, obfs-password: ob, "
                      "skip-cert-verify: true}"; break;
      case 5: line += "type: tuic, uuid: 6f1f2c3d-0000-4000-8000-000000000001, password: pw, alpn: [h3], "
                      "congestion-controller: bbr, udp-relay-mode: native, reduce-rtt: true}"; break;
      default: line += "type: vless, uuid: 6f1f2c3d-0000-4000-8000-000000000002, network: tcp, tls: true, udp: true, "
                       "flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome, "
                       "reality-opts: {public-key: AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde, short-id: 0123abcd}}"; break;
    }
    proxies += line + "\n";
    if (number == i) names += (names.empty() ? "\"" : ", \"") + name + "\"";
  }
  return "port: " + std::to_string(clash_port) + "\nsocks-port: 7891\nallow-lan: true\nmode: rule\nlog-level: info\n"
         "proxies:\n" + proxies +
         "proxy-groups:\n"
         "  - {name: 节点选择, type: select, proxies: [自动选择, DIRECT, " + names + "]}\n"
         "  - {name: 自动选择, type: url-test, url: 'http://127.0.0.1/generate_204', interval: 300, tolerance: 50, proxies: [" +
         names + "]}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,local,DIRECT\n"
         "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
         "  - GEOIP,CN,DIRECT\n"
         "  - MATCH,节点选择\n";
}

class CoreCommands : public test::CoreTest {
 protected:
  CoreCommands() { core_manager().set_timings(short_timings()); }

  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{});
  }
  Json ok(std::string_view name, Json args = Json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  Json app_error(std::string_view name, Json args = Json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name;
    auto record = Json::parse(answer.text, nullptr, false);
    EXPECT_TRUE(record.is_object()) << answer.text;
    return record;
  }

  fs::path default_config() const { return data_dir() / "mihomo" / "config.yaml"; }
  // Saves a subscription, with settings whose preferred ports are free ones picked by the system,
  // so the generated runtime.yaml does not compete for the well-known ports with other tests.
  void save_subscription() {
    UserSettings settings = default_user_settings();
    settings.proxy.mixed_port = static_cast<std::uint16_t>(test::free_loopback_port());
    settings.proxy.controller_port = static_cast<std::uint16_t>(test::free_loopback_port());
    const auto saved = SettingsManager(data_dir()).save_settings_to_disk(settings);
    ASSERT_TRUE(saved.has_value()) << saved.error().message_text();
    test::write_file(data_dir() / "sub.yaml", kSubscription);
  }
  // A configuration of our own where the start command looks, with the stand-in's journal on.
  CoreConfigText use_config(CoreConfigText config = {}) {
    write_config(default_config(), config, "{}");
    return config;
  }
  int controller_port() const {
    return core_manager().get_api().base_url().empty() ? 0 : std::stoi(core_manager().get_api().base_url().substr(17));
  }
  std::vector<nlohmann::json> requests(const fs::path& folder, std::string_view method, std::string_view target) const {
    std::vector<nlohmann::json> found;
    for (auto& line : journal(folder)) {
      if (line["kind"] == "request" && line["method"] == method && line["target"] == target) found.push_back(line);
    }
    return found;
  }

  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

TEST_F(CoreCommands, StartInAnEmptyDataFolderWritesTheDefaultConfigAndConnects) {
  const Json status = ok("start_core");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["mode"], "Sidecar");
  EXPECT_TRUE(status["version"].is_string());
  EXPECT_EQ(status["service_mode"], false);

  ASSERT_TRUE(fs::exists(default_config()));
  EXPECT_TRUE(logs_.contains("Config file not found, generating default config..."));
  EXPECT_TRUE(logs_.contains("=== Mihomo core started successfully ==="));
  EXPECT_TRUE(dispatcher_.state().connected());
  EXPECT_EQ(core_manager().active_config(), default_config());

  ASSERT_EQ(events_.count("core-status-change"), 1U);
  const Json event = Json::parse(events_.named("core-status-change")[0].payload);
  EXPECT_EQ(event["coreRunning"], true);
  EXPECT_EQ(event["connected"], true);
  EXPECT_EQ(event["mode"], "rule");

  const auto pid = core_manager().child_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(test::process_lives(*pid));
  // The core's controller wants the secret of its configuration; the client and the emitters have it.
  const auto secret = get_controller_secret(default_config());
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(core_manager().get_api().secret(), secret);
  EXPECT_EQ(status_config().api_secret, secret);
  EXPECT_EQ(status_config().api_base_url, core_manager().get_api().base_url());
  EXPECT_EQ(test::http_request(controller_port(), "GET", "/configs").status, 401);
}

TEST_F(CoreCommands, StartWithASubscriptionRegeneratesRuntimeYamlAndRunsOnIt) {
  save_subscription();
  test::write_file(data_dir() / "runtime.yaml", "stale: true\n");
  const Json status = ok("start_core");
  EXPECT_EQ(status["running"], true);

  const fs::path runtime = data_dir() / "runtime.yaml";
  EXPECT_NE(test::read_file(runtime), "stale: true\n");
  EXPECT_EQ(core_manager().active_config(), runtime);
  std::string cmdline = test::read_file("/proc/" + std::to_string(*core_manager().child_pid()) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find(" -d " + data_dir().string() + " -f " + runtime.string() + " "), std::string::npos) << cmdline;
  EXPECT_FALSE(fs::exists(default_config()));
  EXPECT_EQ(events_.count("core-status-change"), 1U);
  // The core runs the subscription's groups.
  auto proxies = core_manager().get_api().fetch_proxies();
  ASSERT_TRUE(proxies.has_value());
  EXPECT_TRUE(proxies->proxies.contains("Proxy"));
}

TEST_F(CoreCommands, SubscriptionsShapedLikeRealOnesStart) {
  save_subscription();
  const auto settings = SettingsManager(data_dir()).load_settings();
  ASSERT_TRUE(settings.has_value());
  const std::string mixed = std::to_string(settings->proxy.mixed_port);
  const std::string controller = std::to_string(settings->proxy.controller_port);
  const struct {
    std::string_view name;
    std::string sub;
  } cases[] = {
      // The classic HTTP port beside no mixed-port: the client's mixed port is the same number.
      {"port on the mixed port", "port: " + mixed + "\nsocks-port: " + controller + "\n" + kSubscription},
      {"a name given twice", std::string(kSubscription).replace(
                                 std::string(kSubscription).find("proxy-groups:"), 0,
                                 "  - {name: node-a, type: trojan, server: 127.0.0.1, port: 443, password: p}\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(data_dir() / "sub.yaml", c.sub);
    const Json status = ok("start_core");
    EXPECT_EQ(status["running"], true);
    const std::string runtime = test::read_file(data_dir() / "runtime.yaml");
    EXPECT_EQ(runtime.find("\nport:"), std::string::npos) << runtime;
    EXPECT_EQ(runtime.find("\nsocks-port:"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("mixed-port: " + mixed + "\n"), std::string::npos) << runtime;
    EXPECT_EQ(runtime.find("name: node-a"), runtime.rfind("name: node-a"));
    auto proxies = core_manager().get_api().fetch_proxies();
    ASSERT_TRUE(proxies.has_value());
    EXPECT_EQ(proxies->proxies.at("node-a").type, "Socks5");  // the first one of the name
    EXPECT_TRUE(proxies->proxies.contains("node-b"));
    ok("stop_core");
  }
}

TEST_F(CoreCommands, AFailedStartTellsThePageWhyInDetails) {
  save_subscription();
  test::write_file(data_dir() / "sub.yaml", std::string(kSubscription) + "  - DOMAIN,x.example,Missing\n");
  const Json error = app_error("start_core");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], "Core process exited with code 1");
  ASSERT_TRUE(error["details"].is_string()) << error.dump();
  const std::string details = error["details"];
  EXPECT_TRUE(details.starts_with("Parse config error: ")) << details;
  EXPECT_NE(details.find("Missing"), std::string::npos) << details;
  // What the core printed, not the configuration it was given.
  EXPECT_EQ(details.find(*get_controller_secret(data_dir() / "runtime.yaml")), std::string::npos);
  EXPECT_FALSE(dispatcher_.state().connected());
}

TEST_F(CoreCommands, AFewThousandNodesOfEveryShapeStart) {
  save_subscription();
  const auto settings = SettingsManager(data_dir()).load_settings();
  ASSERT_TRUE(settings.has_value());
  std::set<std::string> distinct;
  test::write_file(data_dir() / "sub.yaml", generated_subscription(3000, settings->proxy.mixed_port, distinct));
  ASSERT_GT(distinct.size(), 2900u);
  ASSERT_LT(distinct.size(), 3000u);

  const Json status = ok("start_core");
  EXPECT_EQ(status["running"], true);
  auto proxies = core_manager().get_api().fetch_proxies();
  ASSERT_TRUE(proxies.has_value()) << proxies.error().message_text();
  std::set<std::string> listed;
  for (const auto& [name, proxy] : proxies->proxies) {
    if (!proxy.all && name != "DIRECT" && name != "REJECT" && name != "REJECT-DROP" && name != "PASS" &&
        name != "COMPATIBLE") {
      listed.insert(name);
    }
  }
  EXPECT_EQ(listed, distinct);
  EXPECT_EQ(proxies->proxies.at("自动选择").all->size(), distinct.size());
  EXPECT_TRUE(logs_.contains("[generate_runtime_config] Dropped " + std::to_string(3000 - distinct.size()) + " proxies"));
  EXPECT_TRUE(logs_.contains("[generate_runtime_config] Removed port: " + std::to_string(settings->proxy.mixed_port)));
}

TEST_F(CoreCommands, StartFailureIsE3003AndLeavesTheFlagAlone) {
  use_config();
  test::write_file(data_dir() / "mihomo" / "core-double.json", R"({"exit_code": 1, "exit_after_ms": 0, "listen": false})");
  const Json error = app_error("start_core");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], "Core process exited with code 1");
  EXPECT_FALSE(dispatcher_.state().connected());
  EXPECT_EQ(events_.count("core-status-change"), 0U);
  for (auto pid : spawned_pids()) EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(CoreCommands, StartWithoutTheCoreExecutableWritesNothing) {
  fs::remove(core_path());
  const Json error = app_error("start_core");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_FALSE(fs::exists(data_dir() / "mihomo"));
}

// The data folder is a link to another folder of the user's own, holding a subscription and
// settings of its own, and the program ships its country databases: a start copies no database
// there, makes no core folder, writes no configuration and reads nothing, and says which folder
// it refused.
TEST_F(CoreCommands, AStartWithAPlantedDataFolderWritesNothingThere) {
  const test::TempDir elsewhere;
  const fs::path own = elsewhere.path() / "own";
  save_subscription();
  fs::rename(data_dir(), own);
  fs::create_directory_symlink(own, data_dir());
  const test::TempDir source;
  test::write_file(source.path() / "resources" / "geoip.metadb", "shipped database");
  test::write_file(source.path() / "resources" / "geosite.dat", "shipped sites");
  const test::ScopedEnv shipped("PELIO_SOURCE_DIR", source.path().string());
  std::set<fs::path> before;
  for (const auto& entry : fs::recursive_directory_iterator(own)) before.insert(entry.path());

  const Json error = app_error("start_core");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_NE(error.value("message", std::string()).find("Refused folder " + data_dir().string() + ": it is a link"),
            std::string::npos)
      << error.dump();
  std::set<fs::path> after;
  for (const auto& entry : fs::recursive_directory_iterator(own)) after.insert(entry.path());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(spawned_pids().empty());
  EXPECT_FALSE(dispatcher_.state().connected());
}

TEST_F(CoreCommands, LifecycleCommands) {
  use_config();
  ok("start_core");
  EXPECT_EQ(ok("get_core_status")["running"], true);
  EXPECT_EQ(ok("check_core_alive"), true);
  const Json version = ok("get_core_version");
  ASSERT_TRUE(version.is_string());
  EXPECT_EQ(version, core_manager().get_api().health_check()->version);
  EXPECT_EQ(ok("wait_api_ready"), true);
  EXPECT_TRUE(logs_.contains("Mihomo API ready after 1 attempts"));

  const auto first = *core_manager().child_pid();
  const auto restarts = core_manager().restart_count();
  const Json restarted = ok("restart_core");
  EXPECT_EQ(restarted["running"], true);
  EXPECT_TRUE(test::process_gone(first));
  EXPECT_NE(*core_manager().child_pid(), first);
  EXPECT_EQ(core_manager().restart_count(), restarts + 1);
  EXPECT_EQ(events_.count("core-status-change"), 2U);

  const Json stopped = ok("stop_core");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["mode"], "NotRunning");
  EXPECT_FALSE(dispatcher_.state().connected());
  ASSERT_EQ(events_.count("core-status-change"), 3U);
  EXPECT_EQ(Json::parse(events_.named("core-status-change")[2].payload)["coreRunning"], false);
  EXPECT_EQ(ok("check_core_alive"), false);
  EXPECT_TRUE(ok("get_core_version").is_null());
  EXPECT_EQ(ok("wait_api_ready", {{"timeoutMs", 0}}), false);
  EXPECT_TRUE(logs_.contains("Mihomo API not ready after 1 attempts"));
  EXPECT_EQ(ok("wait_api_ready", {{"timeoutMs", 100}}), false);

  // stop_core when nothing runs still answers and reports.
  EXPECT_EQ(ok("stop_core")["running"], false);
  EXPECT_EQ(events_.count("core-status-change"), 4U);
}

// With the stand-in as the core every start says so once; the missing site database is said
// once per run, not at every start.
TEST_F(CoreCommands, EachStartNamesTheStandInAndAMissingDatabaseIsToldOnce) {
  use_config();
  ok("start_core");
  ok("stop_core");
  ok("start_core");
  ok("restart_core");
  std::size_t stand_in = 0;
  for (const auto& line : logs_.events()) {
    if (!line.message.starts_with("The proxy core ")) continue;
    EXPECT_EQ(line.level, LogLevel::Warn);
    EXPECT_NE(line.message.find(core_path().string()), std::string::npos) << line.message;
    EXPECT_NE(line.message.find("pelio-core-double"), std::string::npos) << line.message;
    ++stand_in;
  }
  EXPECT_EQ(stand_in, 2u);  // the two starts; a restart is no start_core
  EXPECT_EQ(logs_.count(LogLevel::Warn, "geosite.dat not found in bundle"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Warn, "geoip.metadb not found in bundle"), 1u);
}

// A core that is not the stand-in gets no such line.
TEST_F(CoreCommands, ARealCoreIsNotCalledTheStandIn) {
  const CoreConfigText config;
  write_config(default_config(), config,
               std::string(R"({"responses":[{"method":"GET","path":"/version","body":"{\"meta\":true,\"version\":\"v1.19.0\"}"}]})"));
  ok("start_core");
  EXPECT_EQ(ok("get_core_version"), "v1.19.0");
  EXPECT_FALSE(logs_.contains("The proxy core "));
}

TEST_F(CoreCommands, WaitApiReadyRefusesAWrongArgument) {
  const CommandAnswer answer = call("wait_api_ready", {{"timeoutMs", "soon"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("invalid args `timeoutMs`")) << answer.text;
}

TEST_F(CoreCommands, RestartWithoutTheExecutableLeavesTheCoreRunning) {
  use_config();
  ok("start_core");
  const auto pid = *core_manager().child_pid();
  const auto restarts = core_manager().restart_count();
  fs::remove(core_path());
  const Json error = app_error("restart_core");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_TRUE(test::process_lives(pid));
  EXPECT_EQ(core_manager().restart_count(), restarts);
  EXPECT_EQ(events_.count("core-status-change"), 1U);
}

TEST_F(CoreCommands, SavingCustomRulesWhileRunningReloadsOnce) {
  save_subscription();
  test::write_file(data_dir() / "core-double.json", "{}");  // the journal, beside runtime.yaml
  ok("start_core");

  const Json rules = {{"prepend", {"DOMAIN,only.example,DIRECT"}}, {"append", Json::array()}, {"delete", Json::array()}};
  EXPECT_TRUE(ok("save_custom_rules", {{"rules", rules}}).is_null());
  EXPECT_EQ(test::read_file(data_dir() / "custom_rules.json"),
            "{\n  \"prepend\": [\n    \"DOMAIN,only.example,DIRECT\"\n  ],\n  \"append\": [],\n  \"delete\": []\n}");
  EXPECT_TRUE(logs_.contains("Custom rules saved: 1 prepend, 0 append, 0 delete"));
  const auto reloads = requests(data_dir(), "PUT", "/configs?force=true");
  ASSERT_EQ(reloads.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(reloads[0]["body"].get<std::string>())["path"], (data_dir() / "runtime.yaml").string());
  EXPECT_NE(test::read_file(data_dir() / "runtime.yaml").find("DOMAIN,only.example,DIRECT"), std::string::npos);
  EXPECT_EQ(ok("get_custom_rules"), rules);

  // The core now routes by the new rule.
  auto live = core_manager().get_api().get_rule_list();
  ASSERT_TRUE(live.has_value());
  ASSERT_FALSE(live->rules.empty());
  EXPECT_EQ(live->rules[0].payload, "only.example");

  EXPECT_TRUE(ok("reset_custom_rules").is_null());
  EXPECT_FALSE(fs::exists(data_dir() / "custom_rules.json"));
  EXPECT_EQ(requests(data_dir(), "PUT", "/configs?force=true").size(), 2U);
  EXPECT_EQ(ok("get_custom_rules"), Json({{"prepend", Json::array()}, {"append", Json::array()}, {"delete", Json::array()}}));
}

TEST_F(CoreCommands, SavingCustomRulesWhileStoppedOnlyRegenerates) {
  save_subscription();
  const Json rules = {{"prepend", Json::array()}, {"append", {"DOMAIN,late.example,DIRECT"}}, {"delete", Json::array()}};
  EXPECT_TRUE(ok("save_custom_rules", {{"rules", rules}}).is_null());
  EXPECT_NE(test::read_file(data_dir() / "runtime.yaml").find("DOMAIN,late.example,DIRECT"), std::string::npos);
  EXPECT_FALSE(logs_.contains("Config reloaded with custom rules"));

  const CommandAnswer missing = call("save_custom_rules", {{"rules", {{"prepend", Json::array()}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("invalid args `rules`")) << missing.text;
}

TEST_F(CoreCommands, SavingRefusesInjectedRuleFieldsAndKeepsTheSavedRules) {
  save_subscription();
  const Json good = {{"prepend", {"DOMAIN,kept.example,DIRECT"}}, {"append", Json::array()}, {"delete", Json::array()}};
  EXPECT_TRUE(ok("save_custom_rules", {{"rules", good}}).is_null());
  const std::string saved = test::read_file(data_dir() / "custom_rules.json");
  const std::string runtime = test::read_file(data_dir() / "runtime.yaml");

  for (const std::string injected : {"DOMAIN,a.example,REJECT,DIRECT", "DOMAIN,a.example\n- MATCH,REJECT,DIRECT"}) {
    const Json bad = {{"prepend", {injected}}, {"append", Json::array()}, {"delete", Json::array()}};
    const CommandAnswer refused = call("save_custom_rules", {{"rules", bad}});
    EXPECT_FALSE(refused.ok) << injected;
    EXPECT_TRUE(refused.text.starts_with("invalid args `rules` for command `save_custom_rules`: prepend[0]: ")) << refused.text;
  }
  const CommandAnswer blank_block =
      call("save_custom_rules", {{"rules", {{"prepend", Json::array()}, {"append", Json::array()}, {"delete", {""}}}}});
  EXPECT_FALSE(blank_block.ok);
  EXPECT_EQ(test::read_file(data_dir() / "custom_rules.json"), saved);
  EXPECT_EQ(test::read_file(data_dir() / "runtime.yaml"), runtime);
}

TEST_F(CoreCommands, RulesAndTheirStatistics) {
  CoreConfigText config;
  config.extra = "rules:\n  - DOMAIN-SUFFIX,a.example,DIRECT\n  - DOMAIN-SUFFIX,b.example,DIRECT\n  - MATCH,DIRECT\n";
  use_config(config);
  const Json stopped = app_error("get_rules");
  EXPECT_EQ(stopped["code"], "E3003");
  EXPECT_EQ(stopped["category"], "runtime");
  EXPECT_EQ(app_error("get_rule_stats")["code"], "E3003");

  ok("start_core");
  const Json rules = ok("get_rules");
  ASSERT_EQ(rules.size(), 3U);
  EXPECT_EQ(rules[0]["payload"], "a.example");
  EXPECT_EQ(rules[0].size(), 4U);
  const std::string suffix_type = rules[0]["type"];
  const std::string match_type = rules[2]["type"];
  ASSERT_NE(suffix_type, match_type);
  const Json stats = ok("get_rule_stats");
  EXPECT_EQ(stats["total"], 3);
  EXPECT_EQ(stats["byType"], Json({{suffix_type, 2}, {match_type, 1}}));
}

TEST_F(CoreCommands, CurrentConfigInfoByPresence) {
  Json info = ok("get_current_config_info");
  EXPECT_EQ(info, Json({{"activeConfig", "none"}, {"usingRuntime", false}, {"hasSubscription", false}, {"hasCustomRules", false}}));
  test::write_file(data_dir() / "sub.yaml", kSubscription);
  test::write_file(data_dir() / "custom_rules.json", "{}");
  info = ok("get_current_config_info");
  EXPECT_EQ(info["activeConfig"], (data_dir() / "sub.yaml").string());
  EXPECT_EQ(info["hasCustomRules"], true);
  fs::create_directories(data_dir() / "runtime.yaml");
  info = ok("get_current_config_info");
  EXPECT_EQ(info["activeConfig"], (data_dir() / "runtime.yaml").string());
  EXPECT_EQ(info["usingRuntime"], true);
  EXPECT_EQ(info["hasSubscription"], true);
}

TEST_F(CoreCommands, FastestNodeOfTheUrlTestGroup) {
  Listener target;
  CoreConfigText config;
  config.extra = "proxies:\n  - {name: node-a, type: socks5, server: 127.0.0.1, port: " + std::to_string(target.port()) +
                 "}\n  - {name: node-b, type: socks5, server: 127.0.0.1, port: " + std::to_string(target.port()) +
                 "}\nproxy-groups:\n  - {name: Auto, type: url-test, proxies: [node-a, node-b], url: "
                 "'http://127.0.0.1/', interval: 300}\nrules:\n  - MATCH,Auto\n";
  use_config(config);
  EXPECT_TRUE(ok("get_fastest_node").is_null());  // no core: no answer, no request

  ok("start_core");
  const CoreApi api = core_manager().get_api();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api.get_proxy_delay("node-a", "http://127.0.0.1/", 2000).has_value());
  const auto proxies = api.fetch_proxies();
  ASSERT_TRUE(proxies.has_value());
  const auto& history = proxies->proxies.at("node-a").history;
  ASSERT_EQ(history.size(), 3U);

  const Json fastest = ok("get_fastest_node");
  EXPECT_EQ(fastest, Json({{"name", "node-a"}, {"delay", history.back().delay}, {"group", "Auto"}}));
}

TEST_F(CoreCommands, ReloadCommands) {
  use_config();
  EXPECT_EQ(app_error("reload_config")["code"], "E3003");  // nothing answers
  ok("start_core");
  EXPECT_TRUE(ok("reload_config").is_null());
  EXPECT_TRUE(ok("force_reload_config").is_null());
  const fs::path folder = default_config().parent_path();
  EXPECT_EQ(requests(folder, "PUT", "/configs").size(), 1U);
  EXPECT_EQ(requests(folder, "PUT", "/configs?force=true").size(), 1U);
  EXPECT_TRUE(logs_.contains("Mihomo config force reloaded"));
}

// The download of a subscription rewrites sub.yaml and runtime.yaml while the core runs; the core
// takes runtime.yaml again only when it is not what the core last loaded.
TEST_F(CoreCommands, TheRunningCoreReloadsTheConfigurationOnlyWhenItChangedSinceItLoadedIt) {
  EXPECT_EQ(ok("reload_config_if_changed"), false);  // no core: nothing to reload
  save_subscription();
  test::write_file(data_dir() / "core-double.json", "{}");
  ok("start_core");
  const auto reloads = [&] { return requests(data_dir(), "PUT", "/configs").size(); };
  const auto core_has = [&](const std::string& name) {
    auto proxies = core_manager().get_api().fetch_proxies();
    EXPECT_TRUE(proxies.has_value());
    return proxies.has_value() && proxies->proxies.contains(name);
  };
  EXPECT_EQ(ok("reload_config_if_changed"), false);
  // The same subscription made into runtime.yaml again: the same text, nothing to reload.
  ASSERT_TRUE(generate_runtime_config());
  EXPECT_EQ(ok("reload_config_if_changed"), false);
  EXPECT_EQ(reloads(), 0U);

  // Another subscription: reloaded once, and the core has its nodes only.
  std::string other = kSubscription;
  other.replace(other.find("node-a"), 6, "node-c");
  other.replace(other.find("[node-a"), 7, "[node-c");
  test::write_file(data_dir() / "sub.yaml", other);
  ASSERT_TRUE(generate_runtime_config());
  EXPECT_EQ(ok("reload_config_if_changed"), true);
  EXPECT_EQ(reloads(), 1U);
  EXPECT_TRUE(core_has("node-c"));
  EXPECT_FALSE(core_has("node-a"));
  EXPECT_EQ(ok("reload_config_if_changed"), false);
  EXPECT_EQ(reloads(), 1U);
}

TEST_F(CoreCommands, ARefusedConfigurationIsTriedAgainAndEveryOtherLoadCounts) {
  save_subscription();
  test::write_file(data_dir() / "core-double.json", "{}");
  ok("start_core");
  const fs::path runtime = data_dir() / "runtime.yaml";
  const std::string good = test::read_file(runtime);

  // A file the core cannot use: refused each time it is asked for, the core keeps what it had.
  test::write_file(runtime, good + "proxy-groups: [{name: Broken, type: select, proxies: [nowhere]}]\n");
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(app_error("reload_config_if_changed")["code"], "E3003");
  EXPECT_EQ(requests(data_dir(), "PUT", "/configs").size(), 2U);

  // The file it loaded, back in place: nothing to do.
  test::write_file(runtime, good);
  EXPECT_EQ(ok("reload_config_if_changed"), false);

  // Loads made another way count as loads: the custom rules' reload, a restart.
  const Json rules = {{"prepend", {"DOMAIN,only.example,DIRECT"}}, {"append", Json::array()}, {"delete", Json::array()}};
  ok("save_custom_rules", {{"rules", rules}});
  EXPECT_EQ(ok("reload_config_if_changed"), false);
  test::write_file(runtime, good);
  EXPECT_EQ(ok("reload_config_if_changed"), true);
  test::write_file(runtime, good + "# changed\n");
  ok("restart_core");
  EXPECT_EQ(ok("reload_config_if_changed"), false);
  // A file of another path (runtime.yaml gone, sub.yaml in its place) is another configuration.
  fs::remove(runtime);
  EXPECT_EQ(ok("reload_config_if_changed"), true);
  EXPECT_EQ(nlohmann::json::parse(requests(data_dir(), "PUT", "/configs").back()["body"].get<std::string>())["path"],
            (data_dir() / "sub.yaml").string());
}

TEST_F(CoreCommands, ConfigContentCompletesTheDocumentAndRepointsOnlyAtThisComputer) {
  EXPECT_EQ(call("get_config_content").text, "Config file not found");

  test::write_file(default_config(), "external-controller: ':9097'\nsecret: '  padded  '\ndns:\n  listen: 0.0.0.0:53\n");
  const std::string text = ok("get_config_content");
  EXPECT_NE(text.find("listen: 0.0.0.0:1053"), std::string::npos) << text;
  EXPECT_NE(text.find("enable: true"), std::string::npos) << text;
  EXPECT_EQ(core_manager().get_api().base_url(), "http://127.0.0.1:9097");
  EXPECT_EQ(core_manager().get_api().secret(), "  padded  ");
  EXPECT_EQ(traffic_config().api_base_url, "http://127.0.0.1:9097");
  EXPECT_EQ(status_config().api_secret, "  padded  ");

  // Another machine's address: the text is answered, but the secret is never sent there.
  test::write_file(default_config(), "external-controller: 192.168.1.5:9090\nsecret: s3\n");
  const std::string remote = ok("get_config_content");
  EXPECT_NE(remote.find("external-controller: 192.168.1.5:9090"), std::string::npos);
  EXPECT_NE(remote.find("fake-ip-filter:"), std::string::npos);
  EXPECT_EQ(core_manager().get_api().base_url(), "http://127.0.0.1:9097");
  EXPECT_EQ(status_config().api_base_url, "http://127.0.0.1:9097");
  EXPECT_TRUE(logs_.contains("is not on this computer"));
}

}  // namespace
}  // namespace pelio

namespace pelio {
namespace {

// The client's configuration was written while its ports were free; before Connect another
// account's core (here its stand-in, answering like one) took the controller and mixed ports.
// The start moves the core to free ports as writing the configuration would have: the client's
// own core runs, the status and every call are its own, and the other listener is told nothing,
// the controller secret least of all.
TEST_F(CoreCommands, AnotherAccountsCoreOnTheConfiguredPortsIsNeverTakenForTheOwn) {
  const CoreConfigText config = use_config();
  test::ForeignListener other;
  ASSERT_TRUE(other.start({static_cast<std::uint16_t>(config.controller_port), static_cast<std::uint16_t>(config.mixed_port)}));

  const Json status = ok("start_core");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["mode"], "Sidecar");
  EXPECT_NE(status["version"].get<std::string>().find("pelio-core-double"), std::string::npos) << status.dump();
  EXPECT_EQ(ok("get_core_status")["version"], status["version"]);
  EXPECT_NE(controller_port(), config.controller_port);
  EXPECT_EQ(get_controller_port(default_config()), controller_port());
  const auto mixed = core_manager().own_proxy_port();
  ASSERT_TRUE(mixed.has_value());
  EXPECT_NE(*mixed, config.mixed_port);
  EXPECT_TRUE(core_manager().own_core_listens_on(*mixed));
  EXPECT_TRUE(logs_.contains("Controller port " + std::to_string(config.controller_port) +
                             " is in use by another program; using " + std::to_string(controller_port())));
  EXPECT_TRUE(logs_.contains("mixed-port " + std::to_string(config.mixed_port) + " is in use by another program"));

  // A change and a readiness question go to the own core.
  ok("set_proxy_mode", {{"mode", "global"}});
  EXPECT_EQ(requests(default_config().parent_path(), "PATCH", "/configs").size(), 1U);
  (void)call("verify_proxy_ready", {{"timeoutMs", 600}});
  EXPECT_EQ(other.finish(), "");
}

// The own core ended after its start, and another account took its ports at once. With no page
// polling the status, nothing has restarted it: the status says no core runs, readiness is not
// true, a change fails, and the other listener is told nothing.
TEST_F(CoreCommands, AnotherAccountsListenerOnTheEndedCoresPortsGetsNothing) {
  use_config();
  ASSERT_EQ(ok("start_core")["running"], true);
  stop_status_stream_with_core();  // the stream would start a core again; here nobody polls
  const auto controller = static_cast<std::uint16_t>(controller_port());
  const auto mixed = core_manager().own_proxy_port();
  ASSERT_TRUE(mixed.has_value());
  const auto pid = *core_manager().child_pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(core_manager().last_exit(10s).has_value());
  test::ForeignListener other;
  ASSERT_TRUE(other.start({controller, *mixed}));

  const Json status = ok("get_core_status");
  EXPECT_EQ(status["running"], false) << status.dump();
  EXPECT_TRUE(status["version"].is_null());
  EXPECT_EQ(ok("check_core_alive"), false);
  EXPECT_TRUE(ok("get_core_version").is_null());
  EXPECT_EQ(ok("verify_proxy_ready", {{"timeoutMs", 600}}), false);
  EXPECT_FALSE(call("set_proxy_mode", {{"mode", "global"}}).ok);
  EXPECT_FALSE(call("toggle_allow_lan", {{"enable", true}}).ok);
  EXPECT_EQ(ok("wait_api_ready", {{"timeoutMs", 100}}), false);
  EXPECT_EQ(other.finish(), "");
}

// Connect and Disconnect as the desktop page makes them: Connect starts the core when none runs
// (else has it take a changed configuration), then points the system proxy at it and asks what the
// card says about the port; Disconnect only switches the system proxy off.
class PortNotice : public CoreCommands {
 protected:
  PortNotice() { set_system_proxy_facility(proxy_); }
  ~PortNotice() override { set_system_proxy_facility(nullptr); }

  std::uint16_t configured_port() {
    return SettingsManager(data_dir()).load_settings().value().proxy.mixed_port;
  }
  // The proxy status the card reads once connected.
  Json connect() {
    if (ok("get_core_status")["running"] != true) {
      ok("start_core");
      ok("reload_config");
    } else {
      ok("reload_config_if_changed");
    }
    EXPECT_TRUE(ok("enable_system_proxy").is_null());
    return ok("get_proxy_status");
  }
  void disconnect() { EXPECT_TRUE(ok("disable_system_proxy").is_null()); }
  // The port the core's mixed listener is on, as the core says.
  std::uint16_t core_mixed_port() {
    auto configs = core_manager().get_api().get_configs();
    EXPECT_TRUE(configs.has_value());
    return configs ? configs->mixed_port.value_or(0) : 0;
  }

  std::shared_ptr<platform::MemorySystemProxy> proxy_ = std::make_shared<platform::MemorySystemProxy>();
};

TEST_F(PortNotice, APortHeldAtTheFirstConnectAndFreeAtTheSecondIsTheCoresAgainWithoutTheNotice) {
  save_subscription();
  const std::uint16_t wanted = configured_port();
  auto holder = std::make_unique<test::ForeignListener>();
  ASSERT_TRUE(holder->start({wanted}));

  const Json first = connect();
  const std::uint16_t moved = first["mixedPort"];
  EXPECT_NE(moved, wanted);
  EXPECT_EQ(first["mixedPortInUse"], wanted) << first.dump();
  EXPECT_EQ(core_mixed_port(), moved);
  EXPECT_EQ(proxy_->current().port, moved);

  // The other program lets the port go: the notice is no longer true, whatever runs.
  holder.reset();
  EXPECT_FALSE(ok("get_proxy_status").contains("mixedPortInUse"));
  disconnect();

  const Json second = connect();
  EXPECT_EQ(second["mixedPort"], wanted) << second.dump();
  EXPECT_FALSE(second.contains("mixedPortInUse")) << second.dump();
  EXPECT_EQ(core_mixed_port(), wanted);
  EXPECT_TRUE(core_manager().own_core_listens_on(wanted));
  EXPECT_TRUE(proxy_->current().enable);
  EXPECT_EQ(proxy_->current().port, wanted);
  EXPECT_TRUE(logs_.contains("The core listens on " + std::to_string(moved) + " while its mixed-port " +
                             std::to_string(wanted) + " is free again; starting it anew"));
  // Connected on the configured port, a third Connect has nothing to start again.
  disconnect();
  const auto pid = core_manager().child_pid();
  EXPECT_EQ(connect()["mixedPort"], wanted);
  EXPECT_EQ(core_manager().child_pid(), pid);
}

// Every start asks for the configured port again, also one that starts the file the last start
// readied (a restart), and the notice follows what is true at that start.
TEST_F(PortNotice, EachStartTakesTheConfiguredPortWhenFreeAndKeepsTheNoticeWhileItHolds) {
  const struct {
    const char* name;
    bool still_held;  // at the restart
  } cases[] = {{"let go before the restart", false}, {"still held at the restart", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_subscription();
    const std::uint16_t wanted = configured_port();
    auto holder = std::make_unique<test::ForeignListener>();
    ASSERT_TRUE(holder->start({wanted}));
    const std::uint16_t moved = connect()["mixedPort"];
    ASSERT_NE(moved, wanted);
    if (!c.still_held) holder.reset();

    ok("restart_core");
    ASSERT_TRUE(ok("enable_system_proxy").is_null());
    const Json status = ok("get_proxy_status");
    if (c.still_held) {
      EXPECT_EQ(core_mixed_port(), moved);
      EXPECT_EQ(status["mixedPortInUse"], wanted) << status.dump();
    } else {
      EXPECT_EQ(core_mixed_port(), wanted);
      EXPECT_FALSE(status.contains("mixedPortInUse")) << status.dump();
    }
    EXPECT_EQ(status["mixedPort"], core_mixed_port());
    EXPECT_EQ(proxy_->current().port, core_mixed_port());
    disconnect();
    ok("stop_core");
  }
}

}  // namespace
}  // namespace pelio
