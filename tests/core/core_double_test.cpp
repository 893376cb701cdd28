// The stand-in core as a real child process: its controller, its mixed port and its script.

#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/api.h"
#include "core/support.h"
#include "kit/answer_server.h"
#include "kit/http_client.h"
#include "kit/yaml_reader.h"
#include "pelio/build_settings.h"

namespace pelio::test {
namespace {

using Wait = CoreDoubleProcess::Wait;

std::string nodes_yaml(std::uint16_t hk_port, std::uint16_t jp_port, int mixed_port = 0) {
  // Tests that connect through the mixed port pass a free one here, or patch one in later. A node
  // port of 1 marks a node that the test never expects to be dialled.
  return "mixed-port: " + std::to_string(mixed_port) +
         "\n"
         "mode: rule\n"
         "proxies:\n"
         "  - {name: HK, type: ss, server: 127.0.0.1, port: " + std::to_string(hk_port) +
         ", cipher: aes-128-gcm, password: p}\n"
         "  - {name: \"JP/2\", type: trojan, server: localhost, port: " + std::to_string(jp_port) +
         ", password: p}\n"
         "proxy-groups:\n"
         "  - {name: Proxy, type: select, proxies: [Auto, HK, \"JP/2\"]}\n"
         "  - {name: Auto, type: url-test, proxies: [HK, \"JP/2\"], url: 'http://127.0.0.1/', interval: 300}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,localhost,Proxy\n"
         "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
         "  - MATCH,DIRECT\n";
}

// Open connections as the controller lists them: the real core answers null, not [], for none,
// and the client keeps that apart (no list) from an empty one.
std::size_t open_connections(const CoreApi& api) {
  auto listed = api.fetch_connections();
  EXPECT_TRUE(listed.has_value());
  // A failed fetch counts as 0 too, but the check above has then already failed the test, so
  // waiting for 0 cannot pass on a broken controller.
  if (!listed || !listed->connections) return 0;
  EXPECT_FALSE(listed->connections->empty()) << "the core lists no connections as null";
  return listed->connections->size();
}

// Fetches the list afresh on each call and returns a copy of the first match, since the list
// itself ends with the call. The empty result stands alike for no match, no list and a failed
// request, so callers poll it with wait_until or assert on it.
std::optional<Connection> find_connection(const CoreApi& api, const std::function<bool(const Connection&)>& match) {
  auto listed = api.fetch_connections();
  if (!listed || !listed->connections) return std::nullopt;
  for (const auto& c : *listed->connections) {
    if (match(c)) return c;
  }
  return std::nullopt;
}

TEST(CoreDouble, StartsLikeACoreAndAnswersVersionAndConfigs) {
  // The port is chosen before the start because the file must name it; the same number is then
  // looked for in the log and in the reported settings.
  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));
  EXPECT_NE(core.stdout_text().find("level=info msg=\"Start initial configuration in progress\""), std::string::npos);
  EXPECT_NE(core.stdout_text().find("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed)),
            std::string::npos);
  // Like the real core, it writes its log to standard output only.
  EXPECT_NE(core.stdout_text().find("a stand-in proxy core for tests"), std::string::npos);
  EXPECT_EQ(core.stderr_text(), "");

  CoreApi api(core.base_url(), std::nullopt);
  auto version = api.health_check();
  ASSERT_TRUE(version) << version.error().message_text();
  EXPECT_FALSE(version->version.empty());
  EXPECT_EQ(version->meta, true);

  auto configs = api.get_configs();
  ASSERT_TRUE(configs) << configs.error().message_text();
  EXPECT_EQ(configs->mixed_port, mixed);
  EXPECT_EQ(configs->mode, "rule");
  EXPECT_EQ(configs->allow_lan, false);
}

TEST(CoreDouble, PatchChangesTheRunningSettings) {
  auto core = start_core_double(nodes_yaml(1, 1));
  CoreApi api(core.base_url(), std::nullopt);
  ConfigsPatch patch;
  // Sent with a capital and read back below as "global": the mode reported is not always the text
  // that was sent, so compare with the lower-case form.
  patch.mode = "Global";
  patch.allow_lan = true;
  ASSERT_TRUE(api.patch_configs(patch));
  auto configs = api.get_configs();
  EXPECT_EQ(configs->mode, "global");
  EXPECT_EQ(configs->allow_lan, true);

  const int mixed = free_loopback_port();
  // Starting from an empty patch keeps mode and allow_lan out of the second request. The core was
  // started with mixed-port 0, so the listener used below can only come from this patch.
  patch = ConfigsPatch{};
  patch.mixed_port = static_cast<std::uint16_t>(mixed);
  ASSERT_TRUE(api.patch_configs(patch));
  EXPECT_EQ(api.get_configs()->mixed_port, mixed);
  EchoServer echo;
  auto socks = socks5_connect(static_cast<std::uint16_t>(mixed), SocksAddress::IPv4, "127.0.0.1", echo.port());
  // Reply 0 is SOCKS5 success. It shows that the new port really listens and relays, not just that
  // the setting is reported.
  EXPECT_EQ(socks.reply, 0);
}

TEST(CoreDouble, ReloadRereadsTheFileAndKeepsSelections) {
  auto core = start_core_double(nodes_yaml(1, 1));
  CoreApi api(core.base_url(), std::nullopt);
  // Proxy would stand on Auto by default, so finding HK after the reload proves that the choice
  // was carried over and not made anew.
  ASSERT_TRUE(api.request(HttpMethod::Put, "/proxies/Proxy").json_body(R"({"name":"HK"})").send());

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reload reads it. The external-controller line names another port on purpose:
  // the client keeps using the old address afterwards, and that works only if a reload leaves the
  // controller alone.
  std::ofstream(core.config_path(), std::ios::trunc)
      << "external-controller: 127.0.0.1:1\n" << nodes_yaml(1, 1) << "  - DOMAIN,reloaded.localhost,HK\n";
  // Rules after MATCH are legal; the new one shows that the file was read again.
  ASSERT_TRUE(api.reload_configs(core.config_path().string(), true));
  auto rules = api.get_rule_list();
  ASSERT_TRUE(rules);
  // Three rules come from nodes_yaml and one is appended, so the new rule has index 3. The
  // controller reports its type as "Domain", not in the spelling of the file.
  ASSERT_EQ(rules->rules.size(), 4u);
  EXPECT_EQ(rules->rules[3].type, "Domain");
  EXPECT_EQ(rules->rules[3].payload, "reloaded.localhost");
  EXPECT_EQ(api.fetch_proxies()->proxies.at("Proxy").now, "HK");
  // The controller stayed where it was.
  EXPECT_TRUE(api.health_check());

  // A group with an unknown member makes the whole file invalid. The file holds no rules, so a
  // rule count still at 4 shows that a refused reload leaves the running configuration untouched.
  std::ofstream(core.config_path(), std::ios::trunc) << "proxy-groups:\n  - {name: G, type: select, proxies: [Missing]}\n";
  auto bad = api.reload_configs(core.config_path().string(), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "E5002");
  EXPECT_NE(bad.error().second().find("Missing"), std::string::npos);
  EXPECT_EQ(api.get_rule_list()->rules.size(), 4u);
}

TEST(CoreDouble, ReloadAppliesListenersAndLanSharingOnlyWhenForced) {
  const int mixed = free_loopback_port();
  auto core = start_core_double("secret: old\nallow-lan: false\n" + nodes_yaml(1, 1, mixed));
  CoreApi api(core.base_url(), "old");
  // Neither port may equal the one in use: the checks tell the old listener from the new ones by
  // number alone.
  const int other = free_loopback_port();
  const int http = free_loopback_port();
  // The changed file differs in its secret, LAN sharing, both listeners and one rule, so a single
  // reload shows which of these it applies and which it leaves.
  const std::string changed = "secret: new\nallow-lan: true\nport: " + std::to_string(http) + "\n" +
                              nodes_yaml(1, 1, other) + "  - DOMAIN,reloaded.localhost,HK\n";
  std::ofstream(core.config_path(), std::ios::trunc) << changed;

  // Without force the mixed port, the HTTP port and LAN sharing keep their old values, while the
  // fourth rule arrives. A test that counted only rules would miss the difference.
  ASSERT_TRUE(api.reload_configs(core.config_path().string(), false));
  auto configs = api.get_configs();
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->mixed_port, mixed);
  EXPECT_EQ(configs->port, 0);
  EXPECT_EQ(configs->allow_lan, false);
  EXPECT_EQ(api.get_rule_list()->rules.size(), 4u);  // the rest of the file is applied
  // Only force=true itself forces.
  ASSERT_EQ(http_request(core.controller_port(), "PUT", "/configs?force=1",
                         R"({"path":")" + core.config_path().string() + R"(","payload":""})", {{"Authorization", "Bearer old"}})
                .status,
            204);
  EXPECT_EQ(api.get_configs()->mixed_port, mixed);

  // The same file once more, now forced: both listeners and LAN sharing change, with no need to
  // write the file again.
  ASSERT_TRUE(api.reload_configs(core.config_path().string(), true));
  configs = api.get_configs();
  EXPECT_EQ(configs->mixed_port, other);
  EXPECT_EQ(configs->port, http);
  EXPECT_EQ(configs->allow_lan, true);
  // A reload never changes the controller's secret.
  EXPECT_TRUE(api.health_check());
  // The file has said "new" since the first reload, yet only "old" is accepted, even after the
  // forced one.
  EXPECT_FALSE(CoreApi(core.base_url(), "new").health_check());
  // The token is the right one, so this 400 is about the relative path; a wrong token would give
  // 401.
  EXPECT_EQ(http_request(core.controller_port(), "PUT", "/configs", R"({"path":"relative.yaml","payload":""})",
                         {{"Authorization", "Bearer old"}})
                .status,
            400);
}

TEST(CoreDouble, ABusyControllerPortIsLoggedAndTheCoreRunsOn) {
  // The holder must be created before the core and live to the end of the test, so that the port
  // stays taken while the core tries to listen on it.
  test::SilentServer holder;  // binds without SO_REUSEPORT, as any other program would
  const int port = holder.port();
  // Wait::None is needed here: the controller never gets its port, so waiting for an answer from
  // it could not succeed. The start itself still counts as a success because the process runs.
  auto core = CoreDoubleProcess::start({core_double_program(),
                                        "external-controller: 127.0.0.1:" + std::to_string(port) + "\nmode: rule\n",
                                        std::nullopt, Wait::None});
  ASSERT_TRUE(core) << core.error();
  ASSERT_TRUE(wait_until([&] { return core->stdout_text().find("External controller listen error") != std::string::npos; },
                         std::chrono::seconds(10)));
  const std::string out = core->stdout_text();
  EXPECT_NE(out.find("level=error msg=\"External controller listen error: listen tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << out;
  // Checked after the error line has appeared, so it shows that the core outlives the failure and
  // was not merely caught before exiting.
  EXPECT_TRUE(core->process().running());
}

TEST(CoreDouble, SecretIsRequiredAsBearerToken) {
  auto core = start_core_double("secret: s3cret\n");
  // The rows cover no token, a wrong one, the right one in another case and the right one.
  // "S3CRET" must fail, so the comparison has to respect case.
  const struct {
    std::optional<std::string> secret;
    bool accepted;
  } cases[] = {{std::nullopt, false}, {"wrong", false}, {"S3CRET", false}, {"s3cret", true}};
  for (const auto& c : cases) {
    auto version = CoreApi(core.base_url(), c.secret).health_check();
    EXPECT_EQ(version.has_value(), c.accepted) << c.secret.value_or("(none)");
    if (!c.accepted) {
      // The client gives E3002 for a refused token, but also for a delay test that ends in 504, so
      // the code alone does not name the cause.
      EXPECT_EQ(version.error().code(), "E3002");
    }
  }
  // The value is the correct secret without the "Bearer " prefix. The client adds the prefix
  // itself, so this case needs a raw request.
  const auto raw = http_request(core.controller_port(), "GET", "/proxies", "", {{"Authorization", "s3cret"}});
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(nlohmann::json::parse(raw.body)["message"], "Unauthorized");
}

// The stand-in reads a file as the real core's reader does (a port of libyaml): the secret and
// the controller it takes are those libyaml's own loader finds at the top level, whatever shape
// they are written in, merge keys resolved with the mapping's own keys first; a key given twice
// is refused as the core refuses it.
TEST(CoreDouble, ReadsTheKeysAsLibyamlDoes) {
  // Each row writes the controller and the secret in another legal YAML shape. In the first, the
  // line "secret: planted" lies inside a quoted value, so no secret exists. In the merge rows the
  // mapping's own s5 beats the merged value although << comes later, and in a list of mappings the
  // first one with the key wins: s6 from the first, the controller from the second.
  const struct {
    const char* name;
    std::string yaml;  // {C}: the controller's port
    const char* secret;   // as libyaml reads it; null: none
  } cases[] = {
      {"a double-quoted value over lines", "external-controller: 127.0.0.1:{C}\nx: \"a\nsecret: planted\nb\"\n", nullptr},
      {"a quoted key", "# external-controller: below\n\"external-controller\": 127.0.0.1:{C}\n'secret': s1\n", "s1"},
      {"a byte-order mark", "\xEF\xBB\xBF" "external-controller: 127.0.0.1:{C}\nsecret: s2\n", "s2"},
      {"explicit keys", "# external-controller: below\n? external-controller\n: 127.0.0.1:{C}\n? secret\n: s3\n", "s3"},
      {"a merge key", "# external-controller: below\n<<: {external-controller: '127.0.0.1:{C}', secret: s4}\n", "s4"},
      {"the mapping's own key before the merged one",
       "# external-controller: below\nx: &b {secret: merged, external-controller: '127.0.0.1:{C}'}\nsecret: s5\n<<: *b\n", "s5"},
      {"the first of merged mappings", "# external-controller: below\n<<: [{secret: s6}, {secret: s7, external-controller: '127.0.0.1:{C}'}]\n", "s6"},
      {"a carriage return alone", "x: y\rexternal-controller: 127.0.0.1:{C}\rsecret: s8\r", "s8"},
      {"a Unicode line separator", "x: y\u2028external-controller: 127.0.0.1:{C}\u2028secret: s9\n", "s9"},
      {"a next line (NEL)", "x: y\u0085external-controller: 127.0.0.1:{C}\u0085secret: s10\n", "s10"},
      {"tagged keys", "!!str external-controller: 127.0.0.1:{C}\n!!str secret: s11\n", "s11"},
      {"a second document is not read", "external-controller: 127.0.0.1:{C}\nsecret: s12\n---\nsecret: other\n", "s12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_loopback_port();
    std::string yaml = c.yaml;
    // Replaces the three characters of {C} once, so a row must hold exactly one placeholder.
    // Without one, find gives npos and replace throws std::out_of_range.
    yaml.replace(yaml.find("{C}"), 3, std::to_string(port));
    // Gives the test's own reader only the first document. Rows without "---" are passed whole,
    // since substr with npos runs to the end.
    const auto read = read_top_level(yaml.substr(0, yaml.find("---")));
    ASSERT_TRUE(read.has_value()) << read.error();
    // The reader's direct lookup is compared only where no merge key is present; the merge rows
    // are judged by the running core alone.
    if (!read->has_merge()) {
      EXPECT_EQ(read->value("secret"), c.secret ? std::optional<std::string>(c.secret) : std::nullopt);
    }
    auto core = CoreDoubleProcess::start({core_double_program(), yaml, std::nullopt, Wait::Answer});
    ASSERT_TRUE(core) << core.error();
    // The controller can be on this port only if its key was read from the unusual shape, which
    // checks the key separately from the secret.
    EXPECT_EQ(core->controller_port(), port) << core->stdout_text();
    // For the row without a secret the client sends no token and must be accepted. Had the core
    // taken "planted" from inside the quoted text, this request would be refused.
    const auto with = CoreApi(core->base_url(), c.secret ? std::optional<std::string>(c.secret) : std::nullopt).health_check();
    EXPECT_TRUE(with.has_value()) << core->stdout_text();
    if (c.secret) {
      EXPECT_FALSE(CoreApi(core->base_url(), "planted").health_check().has_value());
    }
  }
  // A quoted and a plain spelling are the same key once parsed, and two << keys count as a repeat
  // even though their contents differ. The core exits with 1 on each of these, so the start must
  // not wait for an answer.
  for (const char* twice : {"secret: a\nsecret: b\n", "secret: a\n\"secret\": b\n", "<<: {a: 1}\n<<: {b: 2}\n"}) {
    auto core = CoreDoubleProcess::start({core_double_program(), twice, std::nullopt, Wait::None});
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(core->process().wait_exit(std::chrono::seconds(10)), 1) << twice;
    EXPECT_NE(core->stdout_text().find("already defined at line "), std::string::npos) << core->stdout_text();
  }
}

TEST(CoreDouble, GroupsListMembersAndSelectorsChange) {
  auto core = start_core_double(nodes_yaml(1, 1));
  CoreApi api(core.base_url(), std::nullopt);
  auto proxies = api.fetch_proxies();
  ASSERT_TRUE(proxies) << proxies.error().message_text();
  const auto& map = proxies->proxies;
  // The order is part of the check: the built-in DIRECT and REJECT, then the nodes, then the
  // groups, each as they stand in the file.
  EXPECT_EQ(map.at("GLOBAL").all, (std::vector<std::string>{"DIRECT", "REJECT", "HK", "JP/2", "Proxy", "Auto"}));
  EXPECT_EQ(map.at("Proxy").type, "Selector");
  EXPECT_EQ(map.at("Proxy").now, "Auto");
  EXPECT_EQ(map.at("Proxy").all, (std::vector<std::string>{"Auto", "HK", "JP/2"}));
  EXPECT_EQ(map.at("Auto").type, "URLTest");
  EXPECT_EQ(map.at("HK").type, "Shadowsocks");
  // A plain node has no member list at all, which the client keeps apart from an empty one.
  EXPECT_FALSE(map.at("HK").all);
  EXPECT_TRUE(map.contains("DIRECT") && map.contains("REJECT"));

  // Returns the HTTP status of a selection, or 0 when no reply came, so refusals can be compared
  // as numbers. The group name goes into the path unescaped, which suits the names used here but
  // not one with "/" such as JP/2.
  const auto select = [&](const std::string& group, const std::string& member) {
    auto reply = api.request(HttpMethod::Put, "/proxies/" + group).json_body(nlohmann::json{{"name", member}}.dump()).send();
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(select("Proxy", "JP/2"), 204);
  EXPECT_EQ(api.fetch_proxies()->proxies.at("Proxy").now, "JP/2");
  // An unknown member and a manual choice in a url-test group both give 400, while an unknown
  // group gives 404. GLOBAL takes a choice like any selector, and a group may be its member.
  EXPECT_EQ(select("Proxy", "Nope"), 400);
  EXPECT_EQ(select("Auto", "HK"), 400);
  EXPECT_EQ(select("Nowhere", "HK"), 404);
  EXPECT_EQ(select("GLOBAL", "Proxy"), 204);
  EXPECT_EQ(api.fetch_proxies()->proxies.at("GLOBAL").now, "Proxy");

  // The slash in the name is escaped as %2F so that the path keeps one segment after /proxies/;
  // the name in the reply is the decoded one.
  auto one = api.request(HttpMethod::Get, "/proxies/JP%2F2").send();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(nlohmann::json::parse(one->body)["name"], "JP/2");
}

TEST(CoreDouble, DelayIsTheTimeOfARealConnect) {
  // Each node gets a server of its own, so the accepted counts tell which node a delay test really
  // dialled.
  EchoServer hk;
  EchoServer jp;
  auto core = start_core_double(nodes_yaml(hk.port(), jp.port()));
  CoreApi api(core.base_url(), std::nullopt);

  auto delay = api.get_proxy_delay("HK", "http://127.0.0.1/generate_204", 5000);
  ASSERT_TRUE(delay) << delay.error().message_text();
  // A loopback connect can take less than a millisecond, yet at least 1 is expected.
  EXPECT_GE(delay->delay, 1u);
  EXPECT_LT(delay->delay, 5000u);
  EXPECT_TRUE(wait_until([&] { return hk.accepted() == 1; }, std::chrono::seconds(2)));

  // A name with "/" arrives as one segment and reaches its own node.
  ASSERT_TRUE(api.get_proxy_delay("JP/2", "http://127.0.0.1/", 5000));
  EXPECT_TRUE(wait_until([&] { return jp.accepted() == 1; }, std::chrono::seconds(2)));
  // The journal holds the target as it was sent, still escaped. The request just made is its last
  // line, so this must be read before another call is made.
  const auto journal = core.journal_lines();
  EXPECT_NE(journal.back().find(R"("target":"/proxies/JP%2F2/delay?url=)"), std::string::npos) << journal.back();

  // A group is tested through its current choice; the samples land in the histories.
  ASSERT_TRUE(api.get_proxy_delay("Proxy", "http://127.0.0.1/", 5000));
  EXPECT_TRUE(wait_until([&] { return hk.accepted() == 2; }, std::chrono::seconds(2)));
  EXPECT_EQ(jp.accepted(), 1);
  const auto proxies = api.fetch_proxies();
  EXPECT_EQ(proxies->proxies.at("HK").history.size(), 2u);
  EXPECT_GE(proxies->proxies.at("HK").history.back().delay, 1u);
  EXPECT_EQ(proxies->proxies.at("Proxy").history.size(), 1u);
}

// Every connection is served at once, on threads it keeps between tests: each delay test here
// takes a second, so a batch answered one connection at a time (or on too few threads) would run
// past the client's time-out; twice in a row, so the second batch runs on the threads the first
// one left.
TEST(CoreDouble, DelayTestsOfABatchAreServedAtOnceAgainAndAgain) {
  EchoServer node;
  // The script makes each delay test last 1000 ms, which also sets the lower bound checked on each
  // result.
  auto core = start_core_double("proxies:\n  - {name: Live, type: ss, server: 127.0.0.1, port: " + std::to_string(node.port()) + "}\n",
                                R"({"delay_test_ms": 1000})");
  CoreApi api(core.base_url(), std::nullopt);
  // Forty tests of the same node suffice, since what matters is the number of requests. One after
  // another they would need about 40 seconds against a time-out of 8.
  const std::vector<std::string> names(40, "Live");
  for (int round = 0; round < 2; ++round) {
    const auto results = api.get_proxy_delays(names, "http://127.0.0.1/", 8000);
    ASSERT_EQ(results.size(), names.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << "round " << round << ", " << i << ": " << results[i].error().message_text();
      EXPECT_GE(results[i]->delay, 1000u);
    }
  }
}

TEST(CoreDouble, DelayTimeOutAboveTheSigned16BitRangeIsRefusedAndTheClientStaysWithinIt) {
  EchoServer hk;
  auto core = start_core_double(nodes_yaml(hk.port(), 1));
  // The time-out comes last so that each case can be appended as raw text, including values that
  // the client would never send. The test URL is percent-encoded to stay one query value.
  const std::string base = "/proxies/HK/delay?url=http%3A%2F%2F127.0.0.1%2F&timeout=";
  // 32767 is the largest signed 16-bit value and passes, and 32768 is refused along with text that
  // is no number. "-1" is within the range, so it is read successfully and then fails as a
  // time-out that cannot be met, with 504 instead of 400.
  const struct {
    const char* timeout;
    int status;
  } cases[] = {{"32767", 200}, {"32768", 400}, {"99999", 400}, {"abc", 400}, {"", 400}, {"-1", 504}};
  for (const auto& c : cases) {
    const auto reply = http_request(core.controller_port(), "GET", base + c.timeout);
    EXPECT_EQ(reply.status, c.status) << c.timeout << ": " << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(nlohmann::json::parse(reply.body)["message"], "Body invalid");
    }
  }
  CoreApi api(core.base_url(), std::nullopt);
  // 60000 sent as it is would be refused with 400. The call succeeds because the client lowers it,
  // and the journal below shows 32767 on the wire.
  auto delay = api.get_proxy_delay("HK", "http://127.0.0.1/", 60000);
  ASSERT_TRUE(delay) << delay.error().message_text();
  // The closing quote in the searched text pins the end of the value, so a longer number that
  // begins with 32767 would not match.
  EXPECT_NE(core.journal_lines().back().find("&timeout=32767\""), std::string::npos) << core.journal_lines().back();
  // The batch call goes its own way to the controller, so its cap is checked as well: 40000 is
  // also above the limit.
  const auto many = api.get_proxy_delays({"HK", "HK"}, "http://127.0.0.1/", 40000);
  for (const auto& one : many) EXPECT_TRUE(one.has_value());
}

TEST(CoreDouble, DelayFailures) {
  // A port that was free a moment ago and has no listener, so a connect to it is refused at once
  // and does not run into the time-out.
  const int closed = free_loopback_port();
  auto core = start_core_double(
      "proxies:\n"
      "  - {name: Closed, type: ss, server: 127.0.0.1, port: " + std::to_string(closed) + "}\n"
      "  - {name: Far, type: ss, server: 192.0.2.10, port: 443}\n"
      "  - {name: Named, type: vmess, server: node.example.com, port: 443}\n"
      "proxy-groups:\n"
      "  - {name: Pick, type: select, proxies: [Closed]}\n");
  CoreApi api(core.base_url(), std::nullopt);
  const struct {
    const char* name;
    std::uint32_t timeout;
    const char* code;
  } cases[] = {
      {"Closed", 2000, "E4001"},   // connect refused: an error status with a message
      {"Pick", 2000, "E4001"},     // through the group's choice
      {"Missing", 2000, "E4001"},  // 404
      {"Far", 2000, "E4001"},      // not on loopback: refused without a connect
      {"Named", 2000, "E4001"},    // a name other than localhost: refused without a lookup
      {"REJECT", 2000, "E4001"},
  };
  for (const auto& c : cases) {
    auto result = api.get_proxy_delay(c.name, "http://127.0.0.1/", c.timeout);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
    EXPECT_EQ(result.error().first(), c.name);
  }
  // The refused destinations are journaled and said on stderr.
  std::vector<std::string> refused;
  // Each journal line is a JSON object whose kind tells refusals from requests. Only Far and Named
  // appear: Closed is on loopback and fails in the connect itself. The order is that of the cases,
  // which ran one after another.
  for (const auto& line : core.journal_lines()) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["kind"] == "refused") refused.push_back(entry["destination"]);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"192.0.2.10:443", "node.example.com:443"}));
  EXPECT_NE(core.stderr_text().find("192.0.2.10:443"), std::string::npos);

  // A closed port answers with a message, an unknown name with 404.
  const auto closed_reply = http_request(core.controller_port(), "GET", "/proxies/Closed/delay?url=http%3A%2F%2F127.0.0.1%2F&timeout=2000");
  EXPECT_EQ(closed_reply.status, 503);
  EXPECT_FALSE(nlohmann::json::parse(closed_reply.body)["message"].get<std::string>().empty());
  // The unknown name decides the answer here, even though url=x is no usable address.
  EXPECT_EQ(http_request(core.controller_port(), "GET", "/proxies/Missing/delay?url=x&timeout=10").status, 404);
  // A time-out of 0 cannot be met: 504, which the client reads as E3002.
  EchoServer open;
  auto timed = start_core_double("proxies:\n  - {name: Open, type: ss, server: 127.0.0.1, port: " +
                                 std::to_string(open.port()) + "}\n");
  auto zero = CoreApi(timed.base_url(), std::nullopt).get_proxy_delay("Open", "http://127.0.0.1/", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code(), "E3002");
}

TEST(CoreDouble, HttpRequestThroughTheMixedPortReachesALoopbackServer) {
  httplib::Server origin;
  // The handler runs on a thread of the server, hence the atomic counter. The plain string is read
  // only after the reply has arrived, when the handler has finished writing it.
  std::atomic<int> served{0};
  std::string seen_path;
  origin.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    seen_path = req.path + "?" + req.get_param_value("q");
    ++served;
    res.set_content(std::string(3000, 'x'), "text/plain");
  });
  // Binding before the thread starts makes the port known here, so it can be given to the client
  // without waiting for the serving loop.
  const int origin_port = origin.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { origin.listen_after_bind(); });

  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));
  CoreApi api(core.base_url(), std::nullopt);
  // The totals are compared with this earlier reading, so the check rests on growth and not on
  // absolute values.
  const auto before = api.get_traffic_totals();
  ASSERT_TRUE(before);

  httplib::Client client("localhost", origin_port);
  client.set_proxy("127.0.0.1", mixed);
  auto reply = client.Get("/hello?q=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), 3000u);
  EXPECT_EQ(served.load(), 1);
  // The origin must see an ordinary path although the client sends the proxy an absolute URL. The
  // handler joins the path and the value of q, so "/hello?q=1" becomes "/hello?1".
  EXPECT_EQ(seen_path, "/hello?1");

  // The relay counts a chunk right after passing it on, so the totals are polled.
  std::pair<std::uint64_t, std::uint64_t> after;
  EXPECT_TRUE(wait_until(
      [&] {
        // A failed fetch keeps the previous reading, so one lost poll neither ends the wait nor
        // spoils the numbers printed on failure.
        after = api.get_traffic_totals().value_or(after);
        // The download is bounded from below only, because the response head is counted on top of
        // the 3000 bytes of body.
        return after.first > before->first && after.second >= before->second + 3000;
      },
      std::chrono::seconds(5)))
      << after.first << " " << after.second;
  // The server must be stopped before the join, since the thread stays in the serving loop until
  // then.
  origin.stop();
  serving.join();
}

TEST(CoreDouble, LiveTunnelShowsInConnectionsWithGrowingTotalsAndCanBeClosed) {
  EchoServer echo;
  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));
  CoreApi api(core.base_url(), std::nullopt);

  Socket tunnel = connect_loopback(static_cast<std::uint16_t>(mixed));
  ASSERT_TRUE(tunnel.valid());
  const std::string target = "localhost:" + std::to_string(echo.port());
  tunnel.send_text("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  // Reading the head to its end matters: what follows on this socket belongs to the tunnel, and
  // the echo of "ping" is read as exactly four bytes.
  EXPECT_NE(tunnel.read_head().find(" 200 "), std::string::npos);
  tunnel.send_text("ping");
  EXPECT_EQ(tunnel.read_exact(4), "ping");

  // The relay counts a chunk right after passing it on, so the counters are polled.
  const auto destination = std::to_string(echo.port());
  std::optional<Connection> listed;
  ASSERT_TRUE(wait_until(
      [&] {
        // The echo server's port identifies the tunnel, as its id is not known until it has been
        // listed once.
        listed = find_connection(api, [&](const Connection& c) { return c.metadata.destination_port == destination; });
        // Exactly 4 in each direction: "ping" out and its echo back. The CONNECT request and its
        // answer are not counted.
        return listed && listed->upload == 4 && listed->download == 4;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(listed->metadata.type, "HTTP Connect");
  EXPECT_EQ(listed->metadata.host, "localhost");
  EXPECT_EQ(listed->metadata.destination_ip, "127.0.0.1");
  EXPECT_EQ(listed->metadata.network, "tcp");
  EXPECT_EQ(listed->rule, "DomainSuffix");
  EXPECT_EQ(listed->rule_payload, "localhost");
  // The chain runs from the node up to the group named by the rule. HK has port 1 in this
  // configuration, yet the echo server is reached: the chain records the choice, while the bytes
  // go straight to the destination.
  EXPECT_EQ(listed->chains, (std::vector<std::string>{"HK", "Auto", "Proxy"}));

  const auto first = api.get_traffic_totals();
  ASSERT_TRUE(first);
  const std::string chunk(10000, 'z');
  tunnel.send_text(chunk);
  EXPECT_EQ(tunnel.read_exact(chunk.size()).size(), chunk.size());
  std::pair<std::uint64_t, std::uint64_t> second;
  EXPECT_TRUE(wait_until(
      [&] {
        second = api.get_traffic_totals().value_or(second);
        // Equality works here because the echo returns each byte and no other traffic runs: both
        // totals grow by exactly 10000.
        return second.first == first->first + chunk.size() && second.second == first->second + chunk.size();
      },
      std::chrono::seconds(5)))
      << second.first << " " << second.second;
  // The connection's own counter holds both exchanges, 4 + 10000 = 10004. It is read after the
  // totals have settled and before the connection is deleted.
  EXPECT_EQ(find_connection(api, [&](const Connection& c) { return c.id == listed->id; })->download, 10004u);

  ASSERT_TRUE(api.delete_connection(listed->id));
  EXPECT_TRUE(tunnel.wait_closed(std::chrono::seconds(5)));
  // The client sees its socket close and the list drops the entry at moments of their own, so each
  // is waited for separately.
  EXPECT_TRUE(wait_until([&] { return !find_connection(api, [&](const Connection& c) { return c.id == listed->id; }); },
                         std::chrono::seconds(5)));
  // Totals count everything since start, closed connections included.
  EXPECT_EQ(api.get_traffic_totals()->first, second.first);
}

TEST(CoreDouble, DeleteAllClosesEveryConnection) {
  EchoServer echo;
  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));
  CoreApi api(core.base_url(), std::nullopt);
  // Keeps the three sockets open until the core closes them; otherwise their end would prove
  // nothing about the delete.
  std::vector<SocksResult> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(socks5_connect(static_cast<std::uint16_t>(mixed), SocksAddress::IPv4, "127.0.0.1", echo.port()));
    ASSERT_EQ(open.back().reply, 0);
  }
  ASSERT_TRUE(wait_until([&] { return open_connections(api) == 3; }, std::chrono::seconds(5)));
  ASSERT_TRUE(api.delete_all_connections());
  for (auto& c : open) EXPECT_TRUE(c.socket.wait_closed(std::chrono::seconds(5)));
  EXPECT_TRUE(wait_until([&] { return open_connections(api) == 0; }, std::chrono::seconds(5)));
  // Closing one that is gone (or never was) is no error, as with the real core.
  EXPECT_EQ(http_request(core.controller_port(), "DELETE", "/connections/no-such-id").status, 204);
  EXPECT_TRUE(api.delete_connection("00000000-0000-0000-0000-000000000000"));
}

TEST(CoreDouble, Socks5ConnectForEachAddressKind) {
  EchoServer v4("127.0.0.1");
  EchoServer v6("::1");
  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));
  CoreApi api(core.base_url(), std::nullopt);
  const struct {
    SocksAddress kind;
    std::string host;
    std::uint16_t port;
    std::string destination_ip;
    std::string listed_host;
    std::string rule;
  } cases[] = {
      {SocksAddress::IPv4, "127.0.0.1", v4.port(), "127.0.0.1", "", "IPCIDR"},
      {SocksAddress::IPv6, "::1", v6.port(), "::1", "", "Match"},
      {SocksAddress::Domain, "localhost", v4.port(), "127.0.0.1", "localhost", "DomainSuffix"},
  };
  for (const auto& c : cases) {
    auto socks = socks5_connect(static_cast<std::uint16_t>(mixed), c.kind, c.host, c.port);
    ASSERT_EQ(socks.reply, 0) << c.host;
    socks.socket.send_text("hello " + c.host);
    // The 6 is the length of "hello ", so the read asks for just the bytes that were sent.
    EXPECT_EQ(socks.socket.read_exact(6 + c.host.size()), "hello " + c.host);
    // The first and third rows share port and address and differ only in the host, so all three
    // fields are compared; the port alone could find the connection of an earlier row.
    auto listed = find_connection(api, [&](const Connection& x) {
      return x.metadata.destination_port == std::to_string(c.port) && x.metadata.destination_ip == c.destination_ip &&
             x.metadata.host == c.listed_host;
    });
    ASSERT_TRUE(listed) << c.host;
    EXPECT_EQ(listed->metadata.type, "Socks5");
    EXPECT_EQ(listed->rule, c.rule);
    EXPECT_EQ(listed->metadata.source_ip, "127.0.0.1");
    EXPECT_FALSE(listed->metadata.source_port.empty());
  }
}

TEST(CoreDouble, DestinationsOffLoopbackAreRefusedAndJournaled) {
  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));

  auto by_name = socks5_connect(static_cast<std::uint16_t>(mixed), SocksAddress::Domain, "example.com", 80);
  // 0x02 is the SOCKS5 reply for a connection that the rules do not allow. It differs from 0x05,
  // connection refused, which would mean that a dial had been tried.
  EXPECT_EQ(by_name.reply, 0x02);
  auto by_address = socks5_connect(static_cast<std::uint16_t>(mixed), SocksAddress::IPv4, "192.0.2.1", 80);
  EXPECT_EQ(by_address.reply, 0x02);

  Socket connect = connect_loopback(static_cast<std::uint16_t>(mixed));
  connect.send_text("CONNECT 198.51.100.7:443 HTTP/1.1\r\nHost: 198.51.100.7:443\r\n\r\n");
  EXPECT_NE(connect.read_head().find("HTTP/1.1 403 "), std::string::npos);

  Socket plain = connect_loopback(static_cast<std::uint16_t>(mixed));
  // The absolute form covers the plain HTTP path through the proxy. The IPv6 address is written in
  // brackets, and the journal entry below keeps them.
  plain.send_text("GET http://[2001:db8::1]:8080/x HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n");
  EXPECT_NE(plain.read_head().find("HTTP/1.1 403 "), std::string::npos);

  std::vector<std::string> refused;
  for (const auto& line : core.journal_lines()) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["kind"] == "refused") refused.push_back(entry["inbound"].get<std::string>() + " " + entry["destination"].get<std::string>());
  }
  // One entry for each attempt, in the order made, with the inbound named by the way the client
  // came in: Socks5, HTTP Connect or HTTP.
  EXPECT_EQ(refused, (std::vector<std::string>{"Socks5 example.com:80", "Socks5 192.0.2.1:80",
                                               "HTTP Connect 198.51.100.7:443", "HTTP [2001:db8::1]:8080"}));
  CoreApi api(core.base_url(), std::nullopt);
  // Read raw because the client turns null into an absent list; the two checks together cover the
  // wire form and its reading. Refused attempts also leave the upload total at 0.
  const auto none = http_request(core.controller_port(), "GET", "/connections");
  EXPECT_TRUE(nlohmann::json::parse(none.body)["connections"].is_null()) << none.body;
  EXPECT_FALSE(api.fetch_connections()->connections.has_value());
  EXPECT_EQ(api.get_traffic_totals()->first, 0u);
}

// The build's connectivity check (http://127.0.0.1:9/generate_204 in the test profile, where
// nothing listens) is answered by the stand-in itself, as the outside network answers it
// through a real core, whichever way a client reaches it; any other path there is not.
TEST(CoreDouble, AnswersTheConnectivityCheckItselfAndNothingElseAtItsAddress) {
  const std::string url(build_settings::default_delay_test_url);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:9/")) << url;
  const std::string path = url.substr(std::string("http://127.0.0.1:9").size());
  const int mixed = free_loopback_port();
  auto core = start_core_double(nodes_yaml(1, 1, mixed));
  const auto port = static_cast<std::uint16_t>(mixed);

  const struct {
    const char* how;
    std::string target;  // the request's path
    const char* status;
  } cases[] = {
      {"socks", path, "HTTP/1.1 204 "},
      {"socks", "/other", "HTTP/1.1 404 "},
      {"connect", path, "HTTP/1.1 204 "},
      {"absolute", path, "HTTP/1.1 204 "},
      {"absolute", path + "x", "HTTP/1.1 404 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.target);
    Socket socket;
    // The plain form of the request, used inside a SOCKS or CONNECT tunnel, where the proxy has
    // already been told the destination. The absolute case replaces it, because there the URL in
    // the request line is what names the destination.
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
    if (std::string_view(c.how) == "socks") {
      auto socks = socks5_connect(port, SocksAddress::IPv4, "127.0.0.1", 9);
      ASSERT_EQ(socks.reply, 0);
      socket = std::move(socks.socket);
    } else if (std::string_view(c.how) == "connect") {
      socket = connect_loopback(port);
      ASSERT_TRUE(socket.send_text("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"));
      ASSERT_NE(socket.read_head().find("HTTP/1.1 200 "), std::string::npos);
    } else {
      socket = connect_loopback(port);
      request = "GET http://127.0.0.1:9" + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
    }
    ASSERT_TRUE(socket.send_text(request));
    const std::string head = socket.read_head();
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    // The connection is expected to end after its one answer, although the request does not ask
    // for that.
    EXPECT_TRUE(socket.wait_closed(std::chrono::seconds(5)));
  }
  // Nothing was forwarded: port 9 refuses, and no dial failed.
  EXPECT_EQ(core.stdout_text().find("dial DIRECT"), std::string::npos) << core.stdout_text();
  // Another port of the same host is an ordinary loopback destination.
  auto other = socks5_connect(port, SocksAddress::IPv4, "127.0.0.1", static_cast<std::uint16_t>(free_loopback_port()));
  // 0x05 is the SOCKS5 reply for a refused connection: here the dial was made and nothing
  // listened.
  EXPECT_EQ(other.reply, 0x05);
}

TEST(CoreDouble, BadConfigurationExitsNonZeroWithAMessage) {
  // Each row breaks one thing and names a word that the message must contain, so that a reader can
  // find the fault. The loop row has G choosing H and H choosing G, which leaves no node at the
  // end.
  const struct {
    const char* yaml;
    const char* says;
  } cases[] = {
      {"mixed-port: [1\n", "yaml: line "},
      {"mixed-port: 70000\n", "mixed-port"},
      {"mode: sideways\n", "mode"},
      {"proxies:\n  - {name: A, type: ss, port: 1}\n", "server"},
      {"proxy-groups:\n  - {name: G, type: select, proxies: [Missing]}\n", "Missing"},
      {"proxy-groups:\n  - {name: G, type: select, proxies: [H]}\n  - {name: H, type: select, proxies: [G]}\n", "loop"},
      {"rules:\n  - DOMAIN,a.test,Nowhere\n", "Nowhere"},
      {"proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: 1}\n  - {name: A, type: ss, server: 127.0.0.1, port: 2}\n", "duplicate"},
  };
  for (const auto& c : cases) {
    auto core = CoreDoubleProcess::start({core_double_program(), c.yaml, std::nullopt, Wait::None});
    ASSERT_TRUE(core) << core.error();
    // Yields no value if the process is still running after ten seconds, so a core that accepts
    // the file fails here and is not mistaken for one with a wrong code.
    const auto code = core->process().wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(code) << c.yaml;
    EXPECT_EQ(*code, 1) << c.yaml;
    // One fatal line on standard output, as the real core writes it.
    const std::string out = core->stdout_text();
    const auto fatal = out.find("level=fatal msg=\"Parse config error: ");
    ASSERT_NE(fatal, std::string::npos) << c.yaml << out;
    // The search starts at the fatal line, so the word cannot be satisfied by something logged
    // earlier.
    EXPECT_NE(out.find(c.says, fatal), std::string::npos) << c.yaml << out;
  }
}

TEST(CoreDouble, ScriptedExitAndOutput) {
  // The script lets the core run for 100 ms and then exit with 3. Each text must arrive on its own
  // stream, so the two are looked for separately.
  auto core = CoreDoubleProcess::start({core_double_program(), "mode: rule\n",
                                        R"({"exit_code": 3, "exit_after_ms": 100, "stdout": ["scripted out"], "stderr": ["scripted err"]})",
                                        Wait::None});
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(core->process().wait_exit(std::chrono::seconds(10)), 3);
  EXPECT_NE(core->stdout_text().find("scripted out"), std::string::npos);
  EXPECT_NE(core->stderr_text().find("scripted err"), std::string::npos);

  // With no exit_after_ms the core ends without opening a controller, which the port of 0 below
  // shows.
  auto at_once = CoreDoubleProcess::start({core_double_program(), "mode: rule\n", R"({"exit_code": 0})", Wait::None});
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->process().wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(at_once->controller_port(), 0);
}

TEST(CoreDouble, ScriptedLateOrNoController) {
  auto late = start_core_double("mode: rule\n", R"({"start_delay_ms": 300})");
  const std::string out = late.stdout_text();
  // Compares positions in the log: the delayed controller must be announced after the
  // configuration is complete.
  EXPECT_LT(out.find("Initial configuration complete"), out.find("RESTful API listening at"));
  EXPECT_TRUE(CoreApi(late.base_url(), std::nullopt).health_check());

  // With listen set to false no controller opens, so the start must not wait for an answer and the
  // log is the only sign that the core is ready.
  auto silent = start_core_double("mode: rule\n", R"({"listen": false})", Wait::None);
  ASSERT_TRUE(wait_until([&] { return silent.stdout_text().find("Initial configuration complete") != std::string::npos; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(silent.process().running());
  EXPECT_EQ(silent.controller_port(), 0);
}

TEST(CoreDouble, FixedAnswersComeBeforeTheSecret) {
  auto core = start_core_double("secret: s3cret\n",
                                R"({"responses": [{"method": "GET", "path": "/configs", "status": 200, "body": "{\"mode\":\"fixed\"}"}]})");
  // Sent without a token although the core has a secret, so a 200 is possible only if the scripted
  // answer is chosen before the secret is checked.
  const auto fixed = http_request(core.controller_port(), "GET", "/configs");
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body, R"({"mode":"fixed"})");
  // The scripted answer is for GET alone. PUT on the same path finds no match and meets the secret
  // check.
  EXPECT_EQ(http_request(core.controller_port(), "PUT", "/configs", "{}").status, 401);
  // The journal's first line is the start-up probe of /version.
  const auto entry = nlohmann::json::parse(core.journal_lines().at(1));
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["target"], "/configs");
  // A request without the header is journaled with null, not with an empty string, so the two can
  // be told apart.
  EXPECT_TRUE(entry["authorization"].is_null());
}

}  // namespace
}  // namespace pelio::test
