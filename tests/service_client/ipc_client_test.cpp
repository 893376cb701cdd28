// The helper service's channel client: the exact bytes of each request, the reply rules, the
// cut at 4096 bytes, the failure texts, and the readiness probe's pacing and limit.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "core_process.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "service/ipc_client.h"
#include "service/service_kit.h"
#include "service_client/scripted_service.h"
#include "platform/service_ipc.h"
#include "utils/base64.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::ScriptedService;

// Sets the endpoint and leaves the other options at their defaults. The scripted service must
// still be alive when the client sends its requests.
ServiceIpcClient client_of(const ScriptedService& service) { return ServiceIpcClient({service.endpoint()}); }

// A service that answers every request with `reply`.
ScriptedService answering(std::string reply) {
  // The reply is captured by value, because the handler is called long after this function's
  // parameter is gone.
  return ScriptedService([reply](const std::string&) { return reply; });
}

// The scripted service records what it received, so the four requests can be compared byte for
// byte, in the order they were sent.
TEST(ServiceIpcClient, RequestsGoOutAsTheirExactBytesWithoutTerminator) {
  ScriptedService service([](const std::string& request) -> std::optional<std::string> {
    return request == "STATUS" ? "OK|Stopped" : "OK|Done";
  });
  const ServiceIpcClient client = client_of(service);
  ASSERT_TRUE(client.send_stop().has_value());
  ASSERT_TRUE(client.query_status().has_value());
  // The first path has 9 bytes, which make 12 base64 characters with nothing left over; the second
  // has 8 bytes, which make 11 characters and one "=". Encoding the paths also keeps a "|" inside
  // one from being taken for a separator, since base64 does not use that character.
  ASSERT_TRUE(client.send_start("C:\\a.yaml", "C:\\m.exe").has_value());
  ASSERT_TRUE(client.send_start("/home/u/.local/share/Pelio/runtime.yaml", "/opt/pelio/mihomo").has_value());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0], "STOP");
  EXPECT_EQ(requests[1], "STATUS");
  // The first field needs no padding, the second ends in one "=".
  EXPECT_EQ(requests[2], "START|QzpcYS55YW1s|QzpcbS5leGU=");
  EXPECT_EQ(requests[3], "START|" + base64_encode("/home/u/.local/share/Pelio/runtime.yaml") + "|" +
                             base64_encode("/opt/pelio/mihomo"));
}

TEST(ServiceIpcClient, PathsThatAreNotUtf8TravelWithReplacementCharacters) {
  // The single byte ff is not valid UTF-8 and becomes the three bytes ef bf bd (U+FFFD) before the
  // encoding, so the decoded field is valid text.
  EXPECT_EQ(start_request("/tmp/\xff.yaml", "/m"),
            "START|" + base64_encode("/tmp/\xef\xbf\xbd.yaml") + "|" + base64_encode("/m"));
}

// "OK|" and "ERR|" count only with their bar and at the very first byte, so "OK" alone and "
// OK|Stopped" are unexpected. What follows the prefix is passed on whole: "OK|Running|4242" gives
// "Running|4242", with the second bar kept.
TEST(ServiceIpcClient, RepliesAreJudgedByTheirPrefix) {
  struct Case {
    std::string reply;
    // An empty text is a valid status ("OK|"), so a failure needs the missing value and not an
    // empty string. The same field tells whether stop and start succeed, as the three requests
    // judge a reply alike.
    std::optional<std::string> status;  // the status text, or none for a failure
    std::string error;
  };
  const Case cases[] = {
      {"OK|", "", ""},
      {"OK|Running|4242", "Running|4242", ""},
      {"OK|Stopped", "Stopped", ""},
      {"ERR|Config file not found: /x.yaml", std::nullopt, "Config file not found: /x.yaml"},
      {"ERR|", std::nullopt, ""},
      {"Started", std::nullopt, "Unexpected response: Started"},
      {"OK", std::nullopt, "Unexpected response: OK"},
      {" OK|Stopped", std::nullopt, "Unexpected response:  OK|Stopped"},
      {"", std::nullopt, "Unexpected response: "},
  };
  for (const Case& c : cases) {
    ScriptedService service = answering(c.reply);
    const ServiceIpcClient client = client_of(service);
    const auto status = client.query_status();
    const auto stop = client.send_stop();
    const auto start = client.send_start("/a.yaml", "/m");
    if (c.status) {
      ASSERT_TRUE(status.has_value()) << c.reply;
      EXPECT_EQ(*status, *c.status);
      EXPECT_TRUE(stop.has_value()) << c.reply;
      EXPECT_TRUE(start.has_value()) << c.reply;
    } else {
      ASSERT_FALSE(status.has_value()) << c.reply;
      EXPECT_EQ(status.error(), c.error);
      ASSERT_FALSE(stop.has_value()) << c.reply;
      EXPECT_EQ(stop.error(), c.error);
      ASSERT_FALSE(start.has_value()) << c.reply;
      EXPECT_EQ(start.error(), c.error);
    }
  }
}

// send_request() hands over the raw reply without judging it. The same leading space would make
// query_status() fail with "Unexpected response".
TEST(ServiceIpcClient, ARequestIsAnsweredAsSentWithoutTrimming) {
  ScriptedService service = answering(" OK|0.1.0\n");
  const auto reply = client_of(service).send_request("VERSION");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, " OK|0.1.0\n");
}

TEST(ServiceIpcClient, ALongReplyIsCutAt4096Bytes) {
  // 3 bytes of prefix and 4997 of filling make 5000, so 904 bytes are beyond the limit. The cut is
  // no error: the first 4096 bytes, which are the prefix and 4093 fillers, are the reply.
  ScriptedService service = answering("OK|" + std::string(4997, 'x'));
  const auto reply = client_of(service).send_request("STATUS");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 4096U);
  EXPECT_EQ(*reply, "OK|" + std::string(4093, 'x'));
}

TEST(ServiceIpcClient, InvalidUtf8InTheReplyIsReplaced) {
  // c3 opens a two-byte sequence, but the space after it cannot continue one. The lone byte is
  // replaced and the space stays.
  ScriptedService service = answering("ERR|bad \xc3 byte");
  const auto stop = client_of(service).send_stop();
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error(), "bad \xef\xbf\xbd byte");
}

TEST(ServiceIpcClient, AServiceThatHangsUpWithoutAWordGivesAnEmptyReply) {
  // A handler that returns no value makes the scripted service close the connection without a
  // reply.
  ScriptedService service([](const std::string&) { return std::nullopt; });
  const ServiceIpcClient client = client_of(service);
  const auto reply = client.send_request("STATUS");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "");
  // The raw request accepts the empty reply, but it has neither prefix, so the judged requests
  // report it as unexpected with nothing after the colon.
  EXPECT_EQ(client.send_stop().error(), "Unexpected response: ");
}

TEST(ServiceIpcClient, NoServiceFailsAtOnceNamingTheEndpoint) {
  test::TempDir dir;
  // The temporary folder is new and empty, so the path is certain not to exist.
  const auto endpoint = dir.path() / "missing.sock";
  test::LogCapture logs;
  const ServiceIpcClient client({endpoint});
  const auto reply = client.send_request("STOP");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Failed to connect to service: No such file or directory (os error 2)");
  EXPECT_EQ(logs.count(LogLevel::Debug, "IPC send_request to pipe: " + endpoint.string()), 1U);
  EXPECT_EQ(logs.count(LogLevel::Debug, "Failed to open pipe " + endpoint.string() +
                                            ": No such file or directory (os error 2)"),
            1U);
  EXPECT_FALSE(logs.contains("Pipe opened"));
  // Stop and status pass the connection failure on unchanged, with no prefix of their own.
  EXPECT_EQ(client.send_stop().error(), reply.error());
  EXPECT_EQ(client.query_status().error(), reply.error());
}

// A socket file that nobody listens at (a service that died and left it behind) is no service:
// the request fails at once with the text of a missing one, and never waits out the bound that a
// full queue would be given.
TEST(ServiceIpcClient, AnEndpointNobodyListensAtFailsAtOnceAsAMissingOne) {
  test::TempDir dir;
  const auto stale = dir.path() / "stale.sock";
  {
    // Bound and listening, then closed without removing the file, as a killed service leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is left out of the copy, so the path stays terminated.
    // A path longer than the field would be cut, and the bind would then make a file of another
    // name.
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // bind() has created the socket file, and closing the descriptor does not remove it, which
    // gives the leftover file this test needs.
    ASSERT_EQ(::listen(fd, 4), 0);
    ::close(fd);
  }
  const auto plain = dir.path() / "plain.sock";
  // The second kind of dead endpoint is an ordinary file, which is not a socket at all.
  test::write_file(plain, "");
  for (const auto& endpoint : {stale, plain}) {
    SCOPED_TRACE(endpoint.filename().string());
    ASSERT_TRUE(std::filesystem::exists(endpoint));
    ServiceIpcOptions options{endpoint};
    // Far longer than the 60 s accepted below, so a request that waited for its whole bound cannot
    // pass by chance.
    options.connect_wait = 120s;
    test::LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    const auto reply = ServiceIpcClient(options).send_request("STOP");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(reply.has_value());
    // The file exists, and the system's own answer to such a connection is a refusal, yet the
    // client must give the text of a missing endpoint, so callers meet one text for "no service".
    EXPECT_EQ(reply.error(), "Failed to connect to service: No such file or directory (os error 2)");
    EXPECT_FALSE(logs.contains("Pipe opened"));
    // Not a measure of speed: a request that waited would have used up the whole bound.
    EXPECT_LT(took, 60s);
  }
}

// The log shows the request as sent and the reply with its prefix, before it is judged.
TEST(ServiceIpcClient, SuccessfulRequestsLogTheirSteps) {
  ScriptedService service = answering("OK|Stopped");
  test::LogCapture logs;
  ASSERT_TRUE(client_of(service).query_status().has_value());
  EXPECT_EQ(logs.count(LogLevel::Debug, "Pipe opened, sending request: STATUS"), 1U);
  EXPECT_EQ(logs.count(LogLevel::Debug, "IPC response: OK|Stopped"), 1U);
}

// The probe on a fake clock: each pause moves the clock, a connection attempt takes no time.
struct ProbeClock {
  // The options point at this clock and their sleep function holds a pointer to the whole object,
  // so a ProbeClock must stay in place and outlive the clients made from it.
  test::FakeClock clock;
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> on_pause;

  ServiceIpcOptions options(std::filesystem::path endpoint) {
    ServiceIpcOptions options{std::move(endpoint)};
    options.clock = &clock;
    options.sleep = [this](std::chrono::milliseconds pause) {
      // The pause is recorded and the clock moved before the hook runs, so the hook sees the
      // current pause already counted and the time at its end.
      pauses.push_back(pause);
      clock.advance(pause);
      if (on_pause) on_pause();
    };
    return options;
  }
};

// The pause doubles from 100 ms and is held at 500 ms: 100, 200, 400, then 500 nine times. That
// adds up to 5200 ms, the first sum beyond the 5 s limit, so the wait ends after the twelfth pause
// without a thirteenth attempt.
TEST(ServiceReadiness, GivesUpAfterItsLimitWhenNothingAnswers) {
  test::TempDir dir;
  const auto endpoint = dir.path() / "nothing.sock";
  ProbeClock probe;
  test::LogCapture logs;
  const auto ready = ServiceIpcClient(probe.options(endpoint)).wait_for_service_ready();
  ASSERT_FALSE(ready.has_value());
  // Attempts at 0, 0.1, 0.3, 0.7, 1.2, 1.7, ... 4.7 s; the check at 5.2 s ends the wait.
  EXPECT_EQ(ready.error(), "Service IPC not ready after 12 attempts (5s). Pipe: " + endpoint.string());
  using std::chrono::milliseconds;
  const std::vector<milliseconds> expected_pauses = {100ms, 200ms, 400ms, 500ms, 500ms, 500ms,
                                                     500ms, 500ms, 500ms, 500ms, 500ms, 500ms};
  EXPECT_EQ(probe.pauses, expected_pauses);
  EXPECT_EQ(logs.count(LogLevel::Info, "Waiting for service IPC on pipe: " + endpoint.string()), 1U);
  std::vector<std::string> attempts_logged;
  for (const auto& event : logs.events()) {
    // "IPC attempt " is 12 characters long. Two more take in both digits of "10", while a
    // one-digit number brings the space after it.
    if (event.message.starts_with("IPC attempt ")) attempts_logged.push_back(event.message.substr(12, 2));
  }
  // Of the twelve failed attempts, the first three and then each fifth are logged, which keeps a
  // long wait from filling the log.
  EXPECT_EQ(attempts_logged, (std::vector<std::string>{"1 ", "2 ", "3 ", "5 ", "10"}));
  EXPECT_EQ(logs.count(LogLevel::Debug,
                       "IPC attempt 1 failed: Failed to connect to service: No such file or directory (os error 2)"),
            1U);
}

// An error reply proves as well as a good one that something is serving the endpoint, so a service
// that does not know VERSION is ready too.
TEST(ServiceReadiness, ReadyAsSoonAsTheServiceAnswersEvenWithAnError) {
  ScriptedService service = answering("ERR|Unknown command: VERSION");
  ProbeClock probe;
  test::LogCapture logs;
  ASSERT_TRUE(ServiceIpcClient(probe.options(service.endpoint())).wait_for_service_ready().has_value());
  // The first attempt comes before any pause. The fake clock has therefore not moved, and the log
  // gives the elapsed time as 0ns.
  EXPECT_TRUE(probe.pauses.empty());
  EXPECT_EQ(service.requests(), (std::vector<std::string>{"VERSION"}));
  EXPECT_EQ(logs.count(LogLevel::Info, "Service ready after 1 attempts (0ns), response: ERR|Unknown command: VERSION"),
            1U);
}

TEST(ServiceReadiness, WaitsForAServiceThatComesUpLate) {
  test::TempDir dir;
  const auto endpoint = dir.path() / "late" / "service.sock";
  // Held outside the hook, so the service started there lives on for the fourth attempt and until
  // the end of the test.
  std::unique_ptr<ScriptedService> service;
  ProbeClock probe;
  // The service starts listening during the third pause: the fourth attempt reaches it.
  probe.on_pause = [&] {
    // Compared with exactly 3, so that the service is created once. The pauses up to then are 100,
    // 200 and 400 ms, which is the 700ms in the log line.
    if (probe.pauses.size() == 3) {
      service = std::make_unique<ScriptedService>([](const std::string&) { return std::string("OK|0.1.0"); }, endpoint);
    }
  };
  test::LogCapture logs;
  ASSERT_TRUE(ServiceIpcClient(probe.options(endpoint)).wait_for_service_ready().has_value());
  EXPECT_EQ(probe.pauses.size(), 3U);
  EXPECT_EQ(logs.count(LogLevel::Info, "Service ready after 4 attempts (700ms), response: OK|0.1.0"), 1U);
  EXPECT_EQ(logs.count(LogLevel::Debug, "IPC attempt 4 failed"), 0U);
}

// The service's answer to the probe tells a service of another version apart: it is ready all
// the same, and the log says which versions met.
TEST(ServiceReadiness, AServiceOfAnotherVersionIsNamedInTheLog) {
  // The version this build reports. The table's "OK|0.1.0" row relies on it being a different one.
  const std::string ours(platform::helper_service_version());
  struct Case {
    std::string reply;
    bool warned;
  };
  // An empty version differs from ours and is warned about. An ERR reply names no version, so
  // there is nothing to compare and no warning.
  for (const Case& c : {Case{"OK|" + ours, false}, Case{"OK|0.1.0", true}, Case{"OK|", true},
                        Case{"ERR|Unknown command: VERSION", false}}) {
    ScriptedService service = answering(c.reply);
    ProbeClock probe;
    test::LogCapture logs;
    ASSERT_TRUE(ServiceIpcClient(probe.options(service.endpoint())).wait_for_service_ready().has_value()) << c.reply;
    // substr(3) drops "OK|" and leaves the version. For the ERR row the result is no meaningful
    // text, but that row expects no warning anyway.
    const std::string warning = "The helper service runs version " + c.reply.substr(3) + ", this client is " + ours +
                                ": a service of another installation or left running from before an upgrade "
                                "(restarting it starts this installation's)";
    EXPECT_EQ(logs.count(LogLevel::Warn, warning), c.warned ? 1U : 0U) << c.reply;
    // Counts the warnings of whatever wording, so a row that expects none also fails on a warning
    // with a different text.
    std::size_t warnings = 0;
    for (const auto& event : logs.events()) warnings += event.level == LogLevel::Warn ? 1 : 0;
    EXPECT_EQ(warnings, c.warned ? 1U : 0U) << c.reply;
  }
}

// The client against the service's own server: what the real protocol answers.
TEST(ServiceIpcClient, TalksToTheServiceServer) {
  test::LogFile service_log;
  test::CoreFolder folder("sleep 30\n");
  helper::CoreProcessSlot core(folder.dir.path());
  // The server works on the slot, so it is declared after it and is destroyed first.
  test::ServerRun server(core);
  const ServiceIpcClient client({server.socket()});
  ASSERT_TRUE(client.wait_for_service_ready().has_value());
  EXPECT_EQ(client.send_request("VERSION").value(), test::version_reply());
  EXPECT_EQ(client.query_version().value(), platform::helper_service_version());
  EXPECT_EQ(client.query_status().value(), "Stopped");

  const auto config = test::write_core_config(folder.dir.path());
  ASSERT_TRUE(client.send_start(config.string(), folder.core().string()).has_value());
  const auto running = client.query_status();
  ASSERT_TRUE(running.has_value());
  // The pid is taken from the slot itself, so the status must name the very process that the
  // server started.
  EXPECT_EQ(*running, "Running|" + std::to_string(core.held_pid().value()));

  ASSERT_TRUE(client.send_stop().has_value());
  EXPECT_EQ(client.query_status().value(), "Stopped");
  // The core path is valid here, so the error can only be about the missing configuration.
  const auto missing = client.send_start((folder.dir.path() / "none.yaml").string(), folder.core().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Config file not found: " + (folder.dir.path() / "none.yaml").string());
  // The raw request returns the error line with its "ERR|" prefix, which send_start() above had
  // removed.
  EXPECT_EQ(client.send_request("HELLO").value(), "ERR|Unknown command: HELLO");
}

}  // namespace
}  // namespace pelio
