// CoreApi against the stand-in core (a real child process) and small raw servers: how
// requests are formed and how answers map to results and errors.

#include "core/api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <filesystem>

#include "core/support.h"

namespace pelio::test {
namespace {

using Wait = CoreDoubleProcess::Wait;
using Kind = AppError::Kind;

// Sets no secret, so requests without an Authorization header are accepted, and defines no
// proxies, so tests can ask for names the core does not have.
constexpr const char* minimal_yaml = "mode: rule\nrules:\n  - MATCH,DIRECT\n";

// Reads the newest journal line, one JSON object per request, so it has to be called before
// another request goes out. An empty journal gives JSON null, which makes a comparison of a field
// fail where parsing an empty string would throw.
nlohmann::json last_request(const CoreDoubleProcess& core) {
  const auto lines = core.journal_lines();
  if (lines.empty()) return nullptr;
  return nlohmann::json::parse(lines.back());
}

// Fixed answers for the stand-in's script.
std::string answers(const nlohmann::json& responses) {
  // Each entry names a path and a status, and where needed a method, body or content type.
  // Requests that match no entry still get the core's ordinary behaviour, which several tests
  // combine with scripted answers.
  nlohmann::json script;
  script["responses"] = responses;
  return script.dump();
}

// If the slashes stayed, joining the base with "/version" would give a target such as "//version".
// The recorded target shows that the request itself is right, not just the stored base.
TEST(CoreApiClient, TrailingSlashesAreRemovedFromTheBaseUrl) {
  auto core = start_core_double(minimal_yaml);
  for (const char* slashes : {"/", "///"}) {
    CoreApi api(core.base_url() + slashes, std::nullopt);
    EXPECT_EQ(api.base_url(), core.base_url());
    auto version = api.health_check();
    ASSERT_TRUE(version) << version.error().message_text();
    EXPECT_EQ(last_request(core)["target"], "/version");
  }
}

TEST(CoreApiClient, AuthorizationHeaderFollowsTheSecret) {
  auto core = start_core_double(minimal_yaml);
  const struct {
    std::optional<std::string> secret;
    // JSON null stands for a request that carried no Authorization header.
    nlohmann::json sent;
  } cases[] = {
      {std::nullopt, nullptr},
      {"s3cret", "Bearer s3cret"},
      {"with space\tand tab", "Bearer with space\tand tab"},
  };
  // Spaces and tabs are allowed inside a header value, so such a secret goes out unchanged.
  for (const auto& c : cases) {
    CoreApi api(core.base_url(), c.secret);
    ASSERT_TRUE(api.health_check());
    EXPECT_EQ(last_request(core)["authorization"], c.sent);
  }
  // An empty secret still sends the header (its value "Bearer " with nothing after it).
  auto request = CoreApi(core.base_url(), std::string{}).request(HttpMethod::Get, "/version");
  // The exact value is checked on the request before it is sent, since a receiver may strip
  // trailing whitespace from a header. What arrived is therefore only checked to be a string,
  // which still tells an empty header from a missing one.
  EXPECT_EQ(request.authorization(), "Bearer ");
  ASSERT_TRUE(request.send());
  EXPECT_TRUE(last_request(core)["authorization"].is_string());
}

// The line break in the secret would end the header early and turn the rest into a header of its
// own. The client has to fail before anything goes on the wire, for every call made with that
// secret.
TEST(CoreApiClient, SecretWithAControlCharacterSendsNothing) {
  auto core = start_core_double(minimal_yaml);
  // Comparing with a count taken here leaves out whatever was recorded while the core was
  // starting.
  const auto before = core.journal_lines().size();
  CoreApi api(core.base_url(), std::string("abc\r\nX-Injected: 1"));
  auto version = api.health_check();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind(), Kind::HttpRequest);
  EXPECT_FALSE(api.fetch_connections());
  EXPECT_EQ(core.journal_lines().size(), before);
}

// Separates a core that answers with a bad status (E3002) from one that cannot be reached (E4003).
// The two cases also log different warnings.
TEST(CoreApiClient, HealthCheckOutcomes) {
  auto core = start_core_double(minimal_yaml, answers({{{"path", "/version"}, {"status", 401}, {"body", R"({"message":"Unauthorized"})"}}}));
  CoreApi api(core.base_url(), std::nullopt);
  {
    // A recorder per block keeps each count limited to the warnings of its own case.
    LogRecorder log;
    auto result = api.health_check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "E3002");
    EXPECT_EQ(log.matching(LogLevel::Warn, "Health check returned non-success status: 401").size(), 1u);
  }
  {
    LogRecorder log;
    // Nothing listens on this port, so the connection is refused at once: connect=true,
    // timeout=false, and no status because no response arrived.
    const int closed = free_loopback_port();
    auto result = CoreApi("http://127.0.0.1:" + std::to_string(closed), std::nullopt).health_check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "E4003");
    const auto warned = log.matching(LogLevel::Warn, "[Core API] Health check request failed: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(", timeout=false, connect=true, status=None"), std::string::npos) << warned[0];
  }
}

// A success status is not enough: the body must also hold the expected key. The failure shares
// E4003 with an unreachable core, and the error text names the missing key.
TEST(CoreApiClient, VersionWithoutTheVersionKeyIsAParseFailure) {
  auto core = start_core_double(minimal_yaml, answers({{{"path", "/version"}, {"status", 200}, {"body", R"({"meta":true})"}}}));
  LogRecorder log;
  auto result = CoreApi(core.base_url(), std::nullopt).health_check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "E4003");
  EXPECT_NE(result.error().first().find("version"), std::string::npos);
  EXPECT_EQ(log.matching(LogLevel::Warn, "Health check response parse failed: ").size(), 1u);
}

// A refused /configs is an error, not a record that reports nothing.
TEST(CoreApiClient, GetConfigsRefusalIsAnError) {
  auto core = start_core_double("secret: s3cret\nmixed-port: 0\n");
  auto refused = CoreApi(core.base_url(), std::nullopt).get_configs();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "E4003");
  // The error text carries the status line, so a wrong secret can be told apart from an unreadable
  // answer that has the same code.
  EXPECT_NE(refused.error().first().find("401 Unauthorized"), std::string::npos) << refused.error().first();
  auto configs = CoreApi(core.base_url(), "s3cret").get_configs();
  ASSERT_TRUE(configs) << configs.error().message_text();
  // The configuration above sets no mode, so "rule" is the core's own default and shows that a
  // real record was read.
  EXPECT_EQ(configs->mode, "rule");
}

TEST(CoreApiClient, ConfigWritesAndTheirFailures) {
  // Only PUT is scripted to fail. PATCH reaches the core's ordinary handling, so a changed mode
  // can be read back through get_configs.
  auto core = start_core_double(minimal_yaml, answers({{{"method", "PUT"}, {"path", "/configs"}, {"status", 400},
                                                        {"body", "path is not subpath of home directory"},
                                                        {"content_type", "text/plain"}}}));
  CoreApi api(core.base_url(), std::nullopt);
  ConfigsPatch patch;
  patch.mode = "global";
  ASSERT_TRUE(api.patch_configs(patch));
  // Fields that are not set are left out of the body, not sent as null, so a patch touches only
  // what it names.
  EXPECT_EQ(last_request(core)["body"], R"({"mode":"global"})");
  EXPECT_EQ(api.get_configs()->mode, "global");

  // A patch with nothing set is still sent, as an empty object, and counts as a success.
  ASSERT_TRUE(api.patch_configs(ConfigsPatch{}));
  EXPECT_EQ(last_request(core)["body"], "{}");

  nlohmann::ordered_json tun_off;
  tun_off["tun"]["enable"] = false;
  ASSERT_TRUE(api.patch_configs_json(tun_off));
  EXPECT_EQ(last_request(core)["body"], R"({"tun":{"enable":false}})");

  // On a refusal the first error field is the fixed word "config" and the second is the response
  // body word for word, whether that is JSON as here or plain text as in the reload below.
  patch.mode = "sideways";
  auto rejected = api.patch_configs(patch);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code(), "E5002");
  EXPECT_EQ(rejected.error().first(), "config");
  EXPECT_EQ(rejected.error().second(), R"({"message":"Body invalid"})");

  // The query appears only when force is true; false drops it and does not send force=false. The
  // body is the same in both cases, with an empty payload beside the path.
  for (const bool force : {false, true}) {
    auto reload = api.reload_configs("/some/where/runtime.yaml", force);
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error().code(), "E5002");
    EXPECT_EQ(reload.error().second(), "path is not subpath of home directory");
    const auto sent = last_request(core);
    EXPECT_EQ(sent["method"], "PUT");
    EXPECT_EQ(sent["target"], force ? "/configs?force=true" : "/configs");
    EXPECT_EQ(sent["body"], R"({"path":"/some/where/runtime.yaml","payload":""})");
  }
}

TEST(CoreApiClient, UnreadableErrorBodyGivesEmptyText) {
  // The header promises 100 bytes but only the 7 of "partial" follow, so reading the body fails.
  // The status still decides the error code, and the text becomes empty, not the fragment.
  RawHttpServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
  auto result = CoreApi("http://127.0.0.1:" + std::to_string(server.port()), std::nullopt).patch_configs({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "E5002");
  EXPECT_EQ(result.error().second(), "");
  EXPECT_NE(server.request().find("PATCH /configs HTTP/1.1"), std::string::npos);
  EXPECT_NE(server.request().find("Content-Type: application/json"), std::string::npos);
}

// Three outcomes get three codes: a 504 is E3002, a name the core does not have is E4001 and
// carries that name, and a 200 whose delay is negative is E4003, as an answer that cannot be read.
TEST(CoreApiClient, DelayStatusMapping) {
  const std::string delay_path = "/proxies/HK/delay";
  auto core = start_core_double(
      "proxies:\n  - {name: HK, type: ss, server: 127.0.0.1, port: 1}\n  - {name: JP, type: ss, server: 127.0.0.1, port: 1}\n",
      answers({{{"path", delay_path}, {"status", 504}, {"body", R"({"message":"Timeout"})"}},
               {{"path", "/proxies/JP/delay"}, {"status", 200}, {"body", R"({"delay":-1})"}}}));
  CoreApi api(core.base_url(), std::nullopt);
  auto timed_out = api.get_proxy_delay("HK", "http://127.0.0.1/", 100);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code(), "E3002");

  auto unknown = api.get_proxy_delay("Nowhere 1", "http://127.0.0.1/", 100);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "E4001");
  EXPECT_EQ(unknown.error().first(), "Nowhere 1");

  auto negative = api.get_proxy_delay("JP", "http://127.0.0.1/", 100);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().code(), "E4003");
}

// A batch gives every name the answer a single request would, in the order of the names, and
// sends the secret with each request: over the client's own connections to the numeric loopback
// address, and through the general client for a controller named otherwise.
TEST(CoreApiClient, DelayBatchAnswersEachNameInOrder) {
  // Gives the live node something to connect to, so its delay is a real measurement. HK and JP
  // have scripted answers instead.
  EchoServer node;
  auto core = start_core_double(
      "secret: s3cret\nproxies:\n  - {name: HK, type: ss, server: 127.0.0.1, port: 1}\n"
      "  - {name: JP, type: ss, server: 127.0.0.1, port: 1}\n"
      "  - {name: \"Live node\", type: ss, server: 127.0.0.1, port: " + std::to_string(node.port()) + "}\n",
      answers({{{"path", "/proxies/HK/delay"}, {"status", 504}, {"body", R"({"message":"Timeout"})"}},
               {{"path", "/proxies/JP/delay"}, {"status", 200}, {"body", R"({"delay":-1})"}}}));
  std::string named = core.base_url();
  named.replace(named.find("127.0.0.1"), 9, "localhost");
  for (const std::string& base : {core.base_url(), named}) {
    SCOPED_TRACE(base);
    CoreApi api(base, "s3cret");
    // The repeated name must be answered at both positions, so results cannot be keyed by name.
    // The failing names sit between the two live ones, so one failure must not end the batch or
    // shift what follows.
    const std::vector<std::string> names = {"Live node", "HK", "Nowhere", "JP", "Live node"};
    const auto results = api.get_proxy_delays(names, "http://127.0.0.1/", 2000);
    ASSERT_EQ(results.size(), names.size());
    ASSERT_TRUE(results[0]) << results[0].error().message_text();
    EXPECT_GE(results[0]->delay, 1u);
    EXPECT_EQ(results[1].error().code(), "E3002");
    EXPECT_EQ(results[2].error().code(), "E4001");
    EXPECT_EQ(results[2].error().first(), "Nowhere");
    EXPECT_EQ(results[3].error().code(), "E4003");
    ASSERT_TRUE(results[4]);

    // An empty list gives an empty result, not an error.
    EXPECT_TRUE(api.get_proxy_delays({}, "http://127.0.0.1/", 2000).empty());
  }
}

// More names than the batch starts in one pass: every answer still lands at its own name's place.
TEST(CoreApiClient, LargeDelayBatchKeepsEveryAnswerInPlace) {
  EchoServer node;
  auto core = start_core_double("proxies:\n  - {name: Live, type: ss, server: 127.0.0.1, port: " +
                                std::to_string(node.port()) + "}\n");
  CoreApi api(core.base_url(), std::nullopt);
  std::vector<std::string> names;
  // Indexes 0, 3, 6 up to 249 give 84 missing names and the other 166 are live. The index inside a
  // missing name makes it unique, so an answer stored at the wrong place shows up as a wrong name
  // or a wrong outcome.
  for (int i = 0; i < 250; ++i) names.push_back(i % 3 == 0 ? "Missing " + std::to_string(i) : "Live");
  // A generous timeout: the check is where the answers land, and a busy machine serving 250
  // connections at once through the stand-in can take longer than a real delay test allows.
  const auto results = api.get_proxy_delays(names, "http://127.0.0.1/", 15000);
  ASSERT_EQ(results.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 3 == 0) {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_EQ(results[i].error().code(), "E4001") << i;
      EXPECT_EQ(results[i].error().first(), names[i]);
    } else {
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message_text();
      EXPECT_GE(results[i]->delay, 1u) << i;
    }
  }
}

// A group larger than the descriptors the process may still open: the requests that find none
// wait for one that an answered request frees, and every name still gets its own answer.
TEST(CoreApiClient, ADelayBatchPastTheOpenFileLimitWaitsForDescriptors) {
  // The core starts before the limit is lowered. A child process inherits the limits in force when
  // it is created, so it keeps the full number of descriptors and only the client runs short.
  auto core = start_core_double(minimal_yaml);
  CoreApi api(core.base_url(), std::nullopt);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("Missing " + std::to_string(i));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Counts the entries of the process's descriptor folder, which include the one opened for this
  // listing.
  const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                      std::filesystem::directory_iterator{}));
  rlimit lowered = saved;
  // With 20 descriptors open the limit becomes 44, leaving room for about 24 more against 300
  // requests. Only the soft limit changes; the hard limit stays, so the old value can be set again
  // without extra rights.
  lowered.rlim_cur = open + 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto results = api.get_proxy_delays(names, "http://127.0.0.1/", 15000);
  // Restored before the results are checked, because a failing ASSERT returns from the test and
  // would leave the low limit in force for the tests after it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(results.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    // A request that gave up for lack of a descriptor would not carry the code of an unknown name,
    // so E4001 at each index shows that the core answered it.
    EXPECT_EQ(results[i].error().code(), "E4001") << i << ": " << results[i].error().message_text();
    EXPECT_EQ(results[i].error().first(), names[i]);
  }
}

TEST(CoreApiClient, NamesAndTestUrlAreEncodedIntoOneSegment) {
  EchoServer node;
  auto core = start_core_double("proxies:\n  - {name: \"a/b c ü\", type: ss, server: 127.0.0.1, port: " +
                                std::to_string(node.port()) + "}\n");
  CoreApi api(core.base_url(), std::nullopt);
  // The stand-in found the node by the decoded segment, so the name travelled as one segment.
  auto result = api.get_proxy_delay("a/b c ü", "http://127.0.0.1:1/x?a=1&b=2", 2000);
  ASSERT_TRUE(result) << result.error().message_text();
  EXPECT_GE(result->delay, 1u);
  // The slash in the name becomes %2F, the space %20 and the ü its two UTF-8 bytes, %C3%BC. In the
  // test address the ampersand becomes %26; left bare, it would end the url parameter and make b=2
  // a parameter of its own.
  EXPECT_EQ(last_request(core)["target"],
            "/proxies/a%2Fb%20c%20%C3%BC/delay?url=http%3A%2F%2F127.0.0.1%3A1%2Fx%3Fa%3D1%26b%3D2&timeout=2000");
}

// The client sends no secret, so the core refuses each call. The listings do not look at the
// status: they try to parse the refusal as a listing and fail with E4003 for lack of the expected
// keys.
TEST(CoreApiClient, ListingsParseTheBodyOfAnyStatus) {
  auto core = start_core_double("secret: s3cret\n");
  CoreApi api(core.base_url(), std::nullopt);
  EXPECT_EQ(api.fetch_proxies().error().code(), "E4003");
  EXPECT_EQ(api.get_rule_list().error().code(), "E4003");
  // A refused delay test also ends as E4001, so that code alone does not prove that the name is
  // absent.
  EXPECT_EQ(api.get_proxy_delay("DIRECT", "http://127.0.0.1/", 10).error().code(), "E4001");
  LogRecorder log;
  auto connections = api.fetch_connections();
  ASSERT_FALSE(connections);
  EXPECT_EQ(connections.error().code(), "E4003");
  EXPECT_NE(connections.error().first().find("downloadTotal"), std::string::npos);
  ASSERT_EQ(log.matching(LogLevel::Error, "[get_connections] Parse error: ").size(), 1u);
  // Both connection calls log the same parse line. The recorder keeps what it has seen, so the
  // count goes from 1 here to 2 after the second call.
  EXPECT_EQ(api.get_traffic_totals().error().code(), "E4003");
  EXPECT_EQ(log.matching(LogLevel::Error, "[get_connections] Parse error: ").size(), 2u);
}

TEST(CoreApiClient, DeleteStatusesAndEncodedIds) {
  // The two statuses cover both forms of the error text: 418 has a standard reason phrase, while
  // 599 has none and gets a placeholder.
  auto core = start_core_double(minimal_yaml, answers({{{"method", "DELETE"}, {"path", "/connections/refuse"}, {"status", 418}},
                                                       {{"method", "DELETE"}, {"path", "/connections/odd"}, {"status", 599}}}));
  CoreApi api(core.base_url(), std::nullopt);
  ASSERT_TRUE(api.delete_all_connections());
  ASSERT_TRUE(api.delete_connection("a/b?c#d%e f"));
  // The slash, question mark, hash and percent sign would each change the meaning of the target if
  // sent bare. The percent sign itself becomes %25, so the core decodes the id back to what was
  // passed in.
  EXPECT_EQ(last_request(core)["target"], "/connections/a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(last_request(core)["method"], "DELETE");

  auto refused = api.delete_connection("refuse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "E3003");
  EXPECT_EQ(refused.error().first(), "关闭连接失败: 418 I'm a teapot");
  EXPECT_EQ(api.delete_connection("odd").error().first(), "关闭连接失败: 599 <unknown status code>");

  // A core with a secret refuses the call without any script. Closing all connections has its own
  // message prefix, different from the one for a single connection.
  auto secured = start_core_double("secret: s3cret\n");
  auto all = CoreApi(secured.base_url(), std::nullopt).delete_all_connections();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().first(), "关闭所有连接失败: 401 Unauthorized");
}

// With no listener there is no body to parse, so the calls fail with the same E4003 as a bad body
// but must not log the parse error. The log line is what tells the two situations apart.
TEST(CoreApiClient, StoppedCoreFailsEveryConnectionCallWithoutTheParseLine) {
  CoreApi api("http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
  LogRecorder log;
  EXPECT_EQ(api.fetch_connections().error().code(), "E4003");
  EXPECT_EQ(api.get_traffic_totals().error().code(), "E4003");
  EXPECT_EQ(api.delete_all_connections().error().code(), "E4003");
  EXPECT_EQ(api.delete_connection("x").error().code(), "E4003");
  EXPECT_EQ(api.get_configs().error().code(), "E4003");
  EXPECT_TRUE(log.matching(LogLevel::Error, "[get_connections]").empty());
}

// The delay test waits its own time-out plus one second, not the client's ten.
TEST(CoreApiClient, HangingControllerDelayTestEndsAfterItsOwnTimeout) {
  // A hanging core takes requests but does not answer them, so the start waits only until it is
  // listening.
  auto core = start_core_double(minimal_yaml, R"({"hang": true})", Wait::Listening);
  CoreApi api(core.base_url(), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  // A time-out of 0 leaves just the extra second, so the call should end after about 1 s.
  auto result = api.get_proxy_delay("DIRECT", "http://127.0.0.1/", 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "E4003");
  // The lower bound allows 50 ms of timer slack. The upper one leaves room for a slow machine yet
  // stays well under the client's ten seconds, so falling back to the general time-out would fail
  // here.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // So does every request of a batch.
  const auto batch_started = std::chrono::steady_clock::now();
  const auto batch = api.get_proxy_delays({"DIRECT", "DIRECT", "DIRECT"}, "http://127.0.0.1/", 0);
  const auto batch_waited = std::chrono::steady_clock::now() - batch_started;
  ASSERT_EQ(batch.size(), 3u);
  for (const auto& one : batch) EXPECT_EQ(one.error().code(), "E4003");
  EXPECT_GE(batch_waited, std::chrono::milliseconds(950));
  EXPECT_LT(batch_waited, std::chrono::seconds(5));
}

// A health check has no time-out of its own, so it runs into the client's ten seconds; the test
// really takes that long. The bounds allow 100 ms below and 3 s above.
TEST(CoreApiClient, HangingControllerGivesE4003WithinTheClientTimeout) {
  auto core = start_core_double(minimal_yaml, R"({"hang": true})", Wait::Listening);
  CoreApi api(core.base_url(), std::nullopt);
  LogRecorder log;
  const auto started = std::chrono::steady_clock::now();
  auto result = api.health_check();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "E4003");
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::seconds(13));
  const auto warned = log.matching(LogLevel::Warn, "[Core API] Health check request failed: ");
  ASSERT_EQ(warned.size(), 1u);
  // The reverse of the flags for a refused port: the connection was made, but no answer came in
  // time.
  EXPECT_NE(warned[0].find("timeout=true, connect=false"), std::string::npos) << warned[0];
  // The stand-in did receive the request: it hung on purpose.
  EXPECT_EQ(last_request(core)["target"], "/version");
}

}  // namespace
}  // namespace pelio::test
