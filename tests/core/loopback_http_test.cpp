// The controller's own loopback HTTP client: which URLs it takes, keep-alive and reconnection,
// and answers a broken or hostile controller could give. Served by scripted raw servers.

#include "core/loopback_http.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "core/support.h"
#include "kit/loopback_listener.h"
#include "kit/peak_memory.h"

namespace pelio::test {
namespace {

using After = ScriptedHttpServer::After;
using Step = ScriptedHttpServer::Step;
using std::chrono::milliseconds;

// The length must equal the five bytes of "again". A wrong length would leave the client waiting
// or put stray bytes on the kept connection, and the tests that count connections would then
// measure something else.
const std::string again = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";

TEST(LoopbackHttp, TakesOnlyPlainHttpToANumericLoopbackAddress) {
  // Rejected rows carry dummy values for address, port and target, which the loop never reads. The
  // taken rows fix the normal forms: a missing port becomes 80, a missing path becomes "/", and a
  // bare query gets a slash in front, so "?x=1" becomes "/?x=1". The rejected addresses include
  // spellings that older parsers read as loopback, such as "127.1" and "0x7f.0.0.1". Ports 0 and
  // 65536 lie just outside the accepted range.
  const struct {
    const char* url;
    bool taken;
    const char* address;
    int port;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:9090/version", true, "127.0.0.1", 9090, "/version"},
      {"HTTP://127.0.0.1:9090", true, "127.0.0.1", 9090, "/"},
      {"http://127.1.2.3/a?b=c%20d", true, "127.1.2.3", 80, "/a?b=c%20d"},
      {"http://127.0.0.1:9090?x=1", true, "127.0.0.1", 9090, "/?x=1"},
      {"http://[::1]:9090/connections", true, "::1", 9090, "/connections"},
      {"http://localhost:9090/version", false, "", 0, ""},
      {"https://127.0.0.1:9090/version", false, "", 0, ""},
      {"http://10.0.0.1:9090/version", false, "", 0, ""},
      {"http://127.1:9090/", false, "", 0, ""},
      {"http://127.0.0.01:9090/", false, "", 0, ""},
      {"http://0x7f.0.0.1:9090/", false, "", 0, ""},
      {"http://127.0.0.1.5:9090/", false, "", 0, ""},
      {"http://user:pw@127.0.0.1:9090/", false, "", 0, ""},
      {"http://127.0.0.1:/", false, "", 0, ""},
      {"http://127.0.0.1:0/", false, "", 0, ""},
      {"http://127.0.0.1:65536/", false, "", 0, ""},
      {"http://127.0.0.1:9090x/", false, "", 0, ""},
      {"http://[::1]x/", false, "", 0, ""},
      {"http://[::2]:9090/", false, "", 0, ""},
      {"http://127.0.0.1:9090/a b", false, "", 0, ""},
      {"http://127.0.0.1:9090/a#frag", false, "", 0, ""},
      {"http://127.0.0.1:9090/a\r\nX: y", false, "", 0, ""},
      {"http://127.0.0.1:9090/\xc3\xbc", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto endpoint = loopback_endpoint(c.url);
    // This must be an ASSERT: the lines below dereference the optional, and they may do so because
    // a row marked as taken has been shown to hold a value.
    ASSERT_EQ(endpoint.has_value(), c.taken) << c.url;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->address, c.address) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
  }
}

// The result of the parser is dereferenced unchecked, so the path must be one that
// loopback_endpoint accepts: it starts with a slash and has no spaces, fragment or control
// characters.
LoopbackEndpoint endpoint_of(const ScriptedHttpServer& server, const std::string& path = "/connections") {
  return *loopback_endpoint("http://127.0.0.1:" + std::to_string(server.port()) + path);
}

// How one hostile or unusual answer ends. Small bounds so that passing them is cheap.
TEST(LoopbackHttp, HostileAndUnusualAnswers) {
  // Answer means that head and body both arrived. BodyError means that the head was good, so there
  // is a reply with its status, but its body is empty and body_error says why. NoAnswer means that
  // perform returned an error instead of a reply.
  enum class Outcome { Answer, BodyError, NoAnswer };
  // One line of 3000 bytes that never ends, against a head bound of 2048 below. The server stalls
  // after it, so the client has to give up by counting bytes, not by waiting.
  const std::string head_flood = "HTTP/1.1 200 OK\r\n" + std::string(3000, 'X');
  // Here each line is short, at most 15 bytes, and it is the sum that passes the bound: 400 lines
  // come to nearly 6000 bytes. No blank line ends the block.
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i) many_headers += "X-Filler: " + std::to_string(i) + "\r\n";
  // Each of these heads is complete and 25 bytes long, far below the head bound, but the 200
  // together make 5000 bytes and no final status follows. A client that skipped them without limit
  // would run into the time-out, which the row does not allow.
  std::string informational_flood;
  for (int i = 0; i < 200; ++i) informational_flood += "HTTP/1.1 100 Continue\r\n\r\n";
  // The sizes in the rows sit just past the 4096-byte body bound: a length of 4097, or chunks of
  // 0x800 + 0x800 + 1 = 4097 bytes. The two oversized lengths end differently on purpose:
  // 18446744073709551615 still fits in 64 bits, so the head is good and the body is refused, while
  // the 23-digit one cannot be read as a number and spoils the head.
  const struct {
    const char* name;
    Step step;
    Outcome outcome;
    int status;
    std::string body;
    std::optional<bool> reused;  // whether the next request goes out on the same connection
    // Whether the failure has to be reported as a time-out. Rows that stall but leave this false
    // demand that the client notices the fault itself before the time is up.
    bool timeout = false;
  } cases[] = {
      {"plain answer", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, Outcome::Answer, 200, "ok", true},
      {"error status keeps its body", {"HTTP/1.1 401 Unauthorized\r\ncontent-length: 3\r\n\r\nno!"}, Outcome::Answer, 401, "no!", true},
      {"bare line feeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}, Outcome::Answer, 200, "ok", true},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, Outcome::Answer, 204, "", true},
      {"chunked with extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n"},
       Outcome::Answer, 200, "abc0123456789", true},
      {"informational answers first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       Outcome::Answer, 200, "ok", true},
      {"Connection: close", {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok"}, Outcome::Answer, 200, "ok", false},
      {"HTTP/1.0 with a length", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", After::Close}, Outcome::Answer, 200, "ok", false},
      {"HTTP/1.0 to the end of the stream", {"HTTP/1.0 200 OK\r\n\r\nto the end", After::Close}, Outcome::Answer, 200, "to the end", false},
      {"bytes after the body", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake"},
       Outcome::Answer, 200, "ok", false},
      {"length beside chunked", {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       Outcome::Answer, 200, "ok", false},
      {"huge Content-Length", {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nok"}, Outcome::BodyError, 200, "", {}},
      {"Content-Length past 64 bits", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nok"}, Outcome::NoAnswer, 0, "", {}},
      {"negative Content-Length", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok"}, Outcome::NoAnswer, 0, "", {}},
      {"conflicting Content-Length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"}, Outcome::NoAnswer, 0, "", {}},
      {"unknown transfer coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}, Outcome::NoAnswer, 0, "", {}},
      {"chunk size overflowing", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff1\r\nok\r\n0\r\n\r\n"},
       Outcome::BodyError, 200, "", {}},
      {"chunk size past the body bound", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\nok"},
       Outcome::BodyError, 200, "", {}},
      {"chunks adding up past the body bound",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(0x800, 'a') + "\r\n800\r\n" +
        std::string(0x800, 'b') + "\r\n1\r\nc\r\n0\r\n\r\n"},
       Outcome::BodyError, 200, "", {}},
      {"chunk without its line end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY1\r\na\r\n0\r\n\r\n"},
       Outcome::BodyError, 200, "", {}},
      {"endless chunk size line", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(3000, 'e'), After::Stall},
       Outcome::BodyError, 200, "", {}},
      {"body past the bound by length", {"HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n", After::Stall}, Outcome::BodyError, 200, "", {}},
      {"body past the bound to the end of the stream", {"HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'z'), After::Stall},
       Outcome::BodyError, 200, "", {}},
      {"header line without end", {head_flood, After::Stall}, Outcome::NoAnswer, 0, "", {}},
      {"header block past the bound", {many_headers, After::Stall}, Outcome::NoAnswer, 0, "", {}},
      {"endless informational answers", {informational_flood, After::Stall}, Outcome::NoAnswer, 0, "", {}},
      {"switching protocols", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", After::Stall}, Outcome::NoAnswer, 0, "", {}},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, Outcome::NoAnswer, 0, "", {}},
      {"HTTP/2 preface", {"HTTP/2 200\r\n\r\n"}, Outcome::NoAnswer, 0, "", {}},
      {"malformed header line", {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"}, Outcome::NoAnswer, 0, "", {}},
      {"white space before the colon", {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok"}, Outcome::NoAnswer, 0, "", {}},
      {"folded header line", {"HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 2\r\n\r\nok"}, Outcome::NoAnswer, 0, "", {}},
      {"closed before answering", {"", After::Close}, Outcome::NoAnswer, 0, "", {}},
      {"closed in the head", {"HTTP/1.1 200 OK\r\nContent-", After::Close}, Outcome::NoAnswer, 0, "", {}},
      {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", After::Close}, Outcome::BodyError, 200, "", {}},
      {"closed mid-chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort", After::Close}, Outcome::BodyError, 200, "", {}},
      {"stalls before answering", {"", After::Stall}, Outcome::NoAnswer, 0, "", {}, true},
      {"stalls in the head", {"HTTP/1.1 200 OK\r\n", After::Stall}, Outcome::NoAnswer, 0, "", {}, true},
      {"stalls mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", After::Stall}, Outcome::BodyError, 200, "", {}, true},
  };
  // Kept short because the stalling rows wait for all of it.
  const auto timeout = milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer list has one entry per connection and the inner one a step per request. Both
    // connections can serve "again" next, so the follow-up request succeeds either way and
    // accepted() tells which connection it took.
    ScriptedHttpServer server({{c.step, Step{again}}, {Step{again}}});
    // A new client for each row, so that no connection kept from an earlier row can serve this
    // one.
    LoopbackHttpClient client(LoopbackLimits{.max_head_bytes = 2048, .max_body_bytes = 4096, .max_idle = 4});
    const auto started = std::chrono::steady_clock::now();
    // The two empty arguments are the Authorization value and the request body.
    auto reply = client.perform(endpoint_of(server), HttpMethod::Get, std::nullopt, std::nullopt, timeout);
    // Nothing waits past the request's bound (generously: a loaded machine is slow to wake).
    EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + std::chrono::seconds(3));
    switch (c.outcome) {
      case Outcome::Answer:
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_FALSE(reply->body_error) << *reply->body_error;
        break;
      case Outcome::BodyError:
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, c.status);
        // Part of a body is not handed out: for "closed mid-body" the bytes "only this" did
        // arrive, but the caller must see an empty body beside the error.
        EXPECT_TRUE(reply->body.empty());
        ASSERT_TRUE(reply->body_error);
        // The comparison works both ways: a stalled body has to mention the time-out, and a body
        // refused for another reason must not.
        EXPECT_EQ(reply->body_error->find("timed out") != std::string::npos, c.timeout) << *reply->body_error;
        break;
      case Outcome::NoAnswer:
        ASSERT_FALSE(reply) << reply->status;
        EXPECT_FALSE(reply.error().text.empty());
        EXPECT_EQ(reply.error().timeout, c.timeout) << reply.error().text;
        // The server did accept the connection, so the failure may not be classed as one of
        // connecting, even where not a byte came back.
        EXPECT_FALSE(reply.error().connect);
        break;
    }
    // Left empty for the rows that end in an error, where the test makes no second request.
    if (c.reused) {
      // The next request gets its own answer, never leftovers of the last one.
      auto next = client.perform(endpoint_of(server), HttpMethod::Get, std::nullopt, std::nullopt, timeout);
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(next->body, "again");
      // One accepted connection means the first was kept and used again. Two means the client gave
      // it up, as it must when bytes follow the body, when a length stands beside chunked coding,
      // or when the server said it would close.
      EXPECT_EQ(server.accepted(), *c.reused ? 1 : 2);
    }
  }
}

// Answers of many reads (a core with thousands of connections), by length and by chunks, come
// back whole, and the connection still serves the next request.
TEST(LoopbackHttp, LongAnswersArriveWhole) {
  std::string body = "{\"connections\":[";
  // The loop is bounded by the size of the body, not by the index. The comma goes in front of each
  // element but the first, so the text stays valid JSON once the closing brackets are added.
  for (int i = 0; body.size() < 600'000; ++i) {
    body += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","metadata":{"host":"example.com"},"upload":1})";
  }
  body += "]}";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // substr stops at the end of the string, so the last piece is simply shorter and no byte is lost
  // or sent twice.
  for (std::size_t at = 0; at < body.size(); at += 7000) {
    const auto part = body.substr(at, 7000);
    char size[16];
    // Chunk sizes are written in hexadecimal: 7000 becomes "1b58". With the line end and the
    // terminating zero that takes 7 of the 16 bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string by_length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // All three answers are scripted on one connection. If the client left even the last line end of
  // the chunked answer unread, the next answer would start in the wrong place.
  ScriptedHttpServer server({{Step{chunked}, Step{by_length}, Step{again}}});
  LoopbackHttpClient client;
  for (int i = 0; i < 2; ++i) {
    auto reply = client.perform(endpoint_of(server), HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(5000));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_FALSE(reply->body_error);
    EXPECT_EQ(reply->body.size(), body.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 600 KB each. The
    // size check above gives the first hint.
    EXPECT_TRUE(reply->body == body);
  }
  auto last = client.perform(endpoint_of(server), HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(5000));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "again");
  // Proves that neither long answer cost the client its connection.
  EXPECT_EQ(server.accepted(), 1);
}

// Sends two requests over one connection, the first with a secret and a body, the second with
// neither, and compares the raw bytes the server recorded.
TEST(LoopbackHttp, RequestBytesCarryMethodHostSecretAndBody) {
  ScriptedHttpServer server({{Step{again}, Step{again}}});
  LoopbackHttpClient client;
  const auto endpoint = endpoint_of(server, "/configs?force=true");
  ASSERT_TRUE(client.perform(endpoint, HttpMethod::Put, "Bearer s3cret", R"({"path":"/x"})", milliseconds(2000)));
  ASSERT_TRUE(client.perform(endpoint, HttpMethod::Delete, std::nullopt, std::nullopt, milliseconds(2000)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Fixes the order as well: Host comes directly after the request line, and the query is sent as
  // part of the target.
  EXPECT_TRUE(requests[0].starts_with("PUT /configs?force=true HTTP/1.1\r\n" + host)) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos);
  // The length counts the bytes of {"path":"/x"}, which are 13, and the body must then follow the
  // blank line unchanged.
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"), std::string::npos);
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"path\":\"/x\"}")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("DELETE /configs?force=true HTTP/1.1\r\n" + host)) << requests[1];
  // Nothing of the PUT may carry over to the DELETE on the same connection. A leftover
  // Content-Length would make a server wait for a body that never comes.
  EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
  EXPECT_EQ(requests[1].find("Content-Length"), std::string::npos);
  EXPECT_EQ(server.accepted(), 1);
}

// A core that restarted closed the kept connection: the request goes out again on a new one,
// once, and only when nothing of its answer had come back.
TEST(LoopbackHttp, ClosedKeptConnectionIsRetriedOnceOnANewOne) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const struct {
    const char* name;
    // One inner vector per connection, in the order they are accepted, holding one step for each
    // request on it.
    std::vector<std::vector<Step>> script;
    // The expectations below concern the second request. In the second row the retry is closed
    // too, and two connections rather than three show that it is not tried again. In the third row
    // part of an answer had come back, so the client must fail although a second connection stands
    // ready with "again".
    bool second_succeeds;
    int connections;
    std::size_t requests;
  } cases[] = {
      {"closed while idle", {{Step{ok, After::Close}}, {Step{again}}}, true, 2, 2},
      {"closed again on the new connection", {{Step{ok, After::Close}}, {Step{"", After::Close}}}, false, 2, 2},
      {"closed after part of the answer", {{Step{ok}, Step{"HTTP/1.1 200 OK\r\nContent-Len", After::Close}}, {Step{again}}}, false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.script);
    LoopbackHttpClient client;
    auto first = client.perform(endpoint_of(server), HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(2000));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->body, "ok");
    auto second = client.perform(endpoint_of(server), HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(2000));
    // Not an ASSERT, since two of the rows expect a failure and the counts below must be checked
    // for them as well.
    EXPECT_EQ(second.has_value(), c.second_succeeds) << (second ? second->body : second.error().text);
    if (second) {
      EXPECT_EQ(second->body, "again");
    }
    EXPECT_EQ(server.accepted(), c.connections);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(LoopbackHttp, ConnectFailuresAreConnectErrors) {
  LoopbackHttpClient client;
  // The test relies on nobody listening on this port when perform is called.
  const int closed = free_loopback_port();
  auto refused = client.perform(*loopback_endpoint("http://127.0.0.1:" + std::to_string(closed) + "/version"),
                                HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(2000));
  ASSERT_FALSE(refused);
  // A refusal is told apart from slowness: connect is set and timeout is not, although both flags
  // live in the same error.
  EXPECT_TRUE(refused.error().connect);
  EXPECT_FALSE(refused.error().timeout);
  EXPECT_NE(refused.error().text.find("Failed to connect to 127.0.0.1 port " + std::to_string(closed)), std::string::npos)
      << refused.error().text;
}

TEST(LoopbackHttp, ServesIpv6Loopback) {
  // The script has a single connection with a single answer, served on the IPv6 loopback address.
  ScriptedHttpServer server({{Step{again}}}, "::1");
  LoopbackHttpClient client;
  auto reply = client.perform(*loopback_endpoint("http://[::1]:" + std::to_string(server.port()) + "/version"),
                              HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(2000));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "again");
  ASSERT_EQ(server.requests().size(), 1u);
  // The endpoint stores the address as "::1" without brackets, but the Host header needs them
  // again, or the port could not be told from the address.
  EXPECT_NE(server.requests()[0].find("Host: [::1]:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

// The streams' threads and the commands share one client: every request gets its own answer.
TEST(LoopbackHttp, ThreadsShareOneClient) {
  auto core = start_core_double("mode: rule\nrules:\n  - MATCH,DIRECT\n");
  // One const CoreApi is used by all the threads below, without any lock on the side of the test.
  const CoreApi api(core.base_url(), std::nullopt);
  // Checks that the double's URL is one the loopback client takes, since that client is what the
  // test is about.
  ASSERT_TRUE(loopback_endpoint(core.base_url()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    // Threads 0 and 2 ask for health and 1 and 3 for the connections, 40 times each, so 160
    // requests of two kinds are mixed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const bool ok = t % 2 == 0 ? api.health_check().has_value() : api.fetch_connections().has_value();
        if (!ok) ++failures;
      }
    });
  }
  // The join comes before the count is read, so that it covers every request.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Through CoreApi, with its own bounds: a length past the body bound fails at once, before any
// of the body is read.
TEST(LoopbackHttp, CoreApiRefusesABodyPastItsBound) {
  // The announced length is 64 MiB plus one byte (67108864 + 1). The server then stalls without
  // sending any body, so the error text checked below can come from the length alone.
  ScriptedHttpServer server({{Step{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", After::Stall}}});
  const CoreApi api("http://127.0.0.1:" + std::to_string(server.port()), std::nullopt);
  auto connections = api.fetch_connections();
  ASSERT_FALSE(connections);
  EXPECT_EQ(connections.error().code(), "E4003");
  EXPECT_NE(connections.error().first().find("body past 67108864 bytes"), std::string::npos) << connections.error().first();
}

// A fake core that gets each accepted connection (numbered from 0) and writes what it likes:
// answers of any length streamed from one small block, or bytes nobody asked for.
class HostileCore {
 public:
  using Handler = std::function<void(int fd, int connection)>;
  // Starts one thread that accepts and one more for each connection, which runs the handler and
  // closes the descriptor when it returns. A handler therefore closes its connection by returning,
  // and must not close it itself. Handlers of different connections run at the same time, so what
  // they share needs a lock or an atomic.
  explicit HostileCore(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    const auto listener = listen_loopback(backlog);
    fd_ = listener.fd;
    port_ = listener.port;
    // A constructor cannot use ASSERT, which returns a value-less failure from a void function.
    // The failure is recorded and no thread is started, which is why the destructor asks whether
    // the thread is joinable.
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] {
      for (int index = 0;; ++index) {
        // The loop has no stop flag: it ends when accept fails, which the destructor brings about
        // by shutting the listening socket down.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        // No lock is needed for the list: the accepting thread alone adds to it, and the
        // destructor reads it after that thread has ended.
        workers_.emplace_back([this, client, index] {
          handler_(client, index);
          ::close(client);
        });
      }
    });
  }
  // The order matters. Shutdown wakes the accepting thread, joining it ensures that no worker is
  // added any more, and then the workers are joined; the descriptor is closed last, when nobody
  // uses it. Handlers are not interrupted, so they have to end by themselves. The tests declare
  // their client after the core, so it is destroyed first and its closed connections end the
  // handlers that are still reading.
  ~HostileCore() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(fd_);
  }
  // The running threads hold a pointer to this object, and it owns a descriptor, so it can be
  // neither copied nor moved.
  HostileCore(const HostileCore&) = delete;
  HostileCore& operator=(const HostileCore&) = delete;
  std::uint16_t port() const { return port_; }

  // Reads one request head; false when the client went away first.
  static bool read_request(int fd) {
    // Reads byte by byte so as to stop exactly behind the blank line and leave a following request
    // in the socket. A body would not be read. An error counts as the client having gone away.
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(fd, &byte, 1, 0) != 1) return false;
      head += byte;
    }
    return true;
  }
  static bool send_all(int fd, std::string_view data) { return ::pelio::test::send_all(fd, data); }
  // Reads one request head (included "\r\n\r\n"); empty when the client went away first.
  static std::string read_head(int fd) {
    // The same reading as read_request, but it keeps the text, for handlers that choose their
    // answer by the request.
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(fd, &byte, 1, 0) != 1) return {};
      head += byte;
    }
    return head;
  }
  // Waits until the client closes the connection (or resets it).
  static void wait_closed(int fd) {
    // Whatever the client still sends is thrown away. The loop ends at 0 for a close and at -1 for
    // an error such as a reset.
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  Handler handler_;
  // Stays -1 when listening failed.
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The most that the process's peak memory may rise during a flood. A client that kept everything
// it read would pass it after about 1750 of the 60,007-byte chunks used below.
constexpr std::uint64_t peak_limit_mib = 100;

// One-byte chunks, each with a 60 KB extension, as fast as the client reads them: each line is
// within the head bound, but the buffer must not keep what was read, and the extensions of an
// answer together may not pass the bound either. Under the controller's real bounds.
TEST(LoopbackHttp, ChunkExtensionFloodStaysSmall) {
  // Atomic because the worker may still be counting when the test reads it at the end. It is
  // declared before the core so that it outlives the worker.
  std::atomic<std::uint64_t> sent{0};
  HostileCore core([&](int fd, int) {
    if (!HostileCore::read_request(fd)) return;
    if (!HostileCore::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // Each chunk is 60,007 bytes long for a single byte of body. One extension is below the bound
    // of 65536 bytes, two together are 120,000 and pass it, so the client should stop in the
    // second chunk. The loop ends when the client closes and sending fails.
    const std::string chunk = "1;" + std::string(60'000, 'e') + "\r\nx\r\n";
    while (HostileCore::send_all(fd, chunk)) sent += chunk.size();
  });
  // Measuring begins before the client exists, so its buffers count. The fake core runs in the
  // same process, so its block can count as well.
  test::PeakMemory memory;
  if (!memory.usable()) GTEST_SKIP() << "this kernel cannot reset the peak memory reading";
  LoopbackHttpClient client;
  auto reply = client.perform(*loopback_endpoint("http://127.0.0.1:" + std::to_string(core.port()) + "/proxies"),
                              HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(10'000));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  // The head was good, so this is a reply with status 200 and a body error, not a failed request.
  ASSERT_TRUE(reply->body_error);
  EXPECT_NE(reply->body_error->find("chunk extensions past 65536 bytes"), std::string::npos) << *reply->body_error;
  EXPECT_LT(memory.rise_mib(), peak_limit_mib);
  // Recorded for the test report; nothing is checked against it.
  RecordProperty("peak_rise_mib", static_cast<int>(memory.rise_mib()));
  RecordProperty("bytes_sent", std::to_string(sent.load()));
}

// The same flood with a bound on the extensions far above the answer: only the buffer's
// compaction keeps the memory small while the answer streams until the request's time-out.
TEST(LoopbackHttp, AnEndlessChunkedAnswerKeepsNoReadBytes) {
  HostileCore core([&](int fd, int) {
    if (!HostileCore::read_request(fd)) return;
    if (!HostileCore::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "1;" + std::string(60'000, 'e') + "\r\nx\r\n";
    while (HostileCore::send_all(fd, chunk)) {
    }
  });
  test::PeakMemory memory;
  if (!memory.usable()) GTEST_SKIP() << "this kernel cannot reset the peak memory reading";
  // Extensions are bounded by the head bound: a head bound this large lets the stream run on.
  LoopbackHttpClient client(LoopbackLimits{.max_head_bytes = std::size_t{1} << 40});
  auto reply = client.perform(*loopback_endpoint("http://127.0.0.1:" + std::to_string(core.port()) + "/proxies"),
                              HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(3'000));
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_TRUE(reply->body_error);
  // Any other error would mean that a bound stopped the stream early, and the memory reading below
  // would then prove little.
  EXPECT_NE(reply->body_error->find("timed out"), std::string::npos) << *reply->body_error;
  EXPECT_LT(memory.rise_mib(), peak_limit_mib);
  RecordProperty("peak_rise_mib", static_cast<int>(memory.rise_mib()));
}

// A core that sends an unsolicited 408 on a kept connection while it is idle: the next request
// goes out on a new connection and gets its own answer, never the 408.
TEST(LoopbackHttp, StrayBytesOnAKeptConnectionAreNoAnswer) {
  // The mutex guards both flags. All of this is declared before the core, because its handler
  // threads use it until the core is destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  bool stray_sent = false;
  bool done = false;
  HostileCore core([&](int fd, int connection) {
    if (!HostileCore::read_request(fd)) return;
    // The first connection gives one proper answer and then the stray one. Later connections
    // answer up to two requests, which is what the loop at the end of the test asks for.
    if (connection == 0) {
      if (!HostileCore::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")) return;
      // Sent on its own, once the client has its answer and keeps the connection; on loopback the
      // bytes are in the client's receive queue when send returns.
      std::this_thread::sleep_for(milliseconds(50));
      HostileCore::send_all(fd, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
      // The flag is set under the lock and after sending, so once the test sees it the stray bytes
      // are already on their way to the client.
      std::unique_lock lock(mutex);
      stray_sent = true;
      changed.notify_all();
      // The connection stays open, as a core that keeps it would.
      changed.wait(lock, [&] { return done; });
      return;
    }
    HostileCore::send_all(fd, again);
    if (HostileCore::read_request(fd)) HostileCore::send_all(fd, again);
  });
  // Lets the first connection go however the test ends, before the core waits for it.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& done;
    // Local objects are destroyed in reverse order, so this runs before the core's destructor.
    // Without it, an ASSERT that returns early would leave that destructor joining a handler which
    // waits for done forever.
    ~Release() {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
  } release{mutex, changed, done};
  test::PeakMemory memory;
  LoopbackHttpClient client;
  const auto endpoint = *loopback_endpoint("http://127.0.0.1:" + std::to_string(core.port()) + "/version");
  auto first = client.perform(endpoint, HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(5000));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->body, "first");
  {
    std::unique_lock lock(mutex);
    // The predicate covers the case that the notification came before this wait began. The limit
    // keeps a broken handler from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return stray_sent; }));
  }
  // The first round must abandon the connection that has stray bytes on it; the second shows that
  // the client goes on working normally afterwards.
  for (int i = 0; i < 2; ++i) {
    auto next = client.perform(endpoint, HttpMethod::Get, std::nullopt, std::nullopt, milliseconds(5000));
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "again");
  }
  // Unlike the floods above, the test is not skipped where the peak cannot be reset, since its
  // main checks do not need it.
  if (memory.usable()) {
    EXPECT_LT(memory.rise_mib(), peak_limit_mib);
  }
}

// The batch's requests are numbered in their targets ("/n/7"): the fake cores below answer each
// by its number.
const BatchTarget numbered = [](std::size_t index, std::string& out) { out.append("/n/").append(std::to_string(index)); };

// Returns nothing for an empty head too, which is how read_head reports that the client has gone,
// so handlers need a single check. The prefix is 7 characters long and stoul stops at the space:
// "GET /n/42 HTTP/1.1" gives 42. At least one digit must follow the prefix, or stoul throws.
std::optional<std::size_t> number_of(const std::string& head) {
  if (!head.starts_with("GET /n/")) return std::nullopt;
  return std::stoul(head.substr(7));
}

// The body is the number itself, so a swapped answer shows up at once: index 12 gives a length of
// 2 and the body "12". Anything passed as extra must be whole header lines, each with its line
// end.
std::string plain_answer(std::size_t index, std::string_view extra = {}) {
  const std::string body = std::to_string(index);
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Records what each request carried, by its number.
struct Seen {
  // Guards both counters, since the handlers of all connections call add at the same time. The
  // tests take it as well before they read them.
  std::mutex mutex;
  std::map<std::size_t, int> times;
  int without_secret = 0;
  void add(const std::string& head, std::size_t index) {
    std::lock_guard lock(mutex);
    ++times[index];
    // The search includes the line ends on both sides, so the header has to stand on a line of its
    // own with exactly this value.
    if (head.find("\r\nAuthorization: Bearer s3cret\r\n") == std::string::npos) ++without_secret;
  }
};

// Many requests over kept connections: every answer lands in its own request's place, whether the
// core keeps its connections, drops them after a few answers without a word (the next request on
// such a one finds it closed and goes out again on a new one), or closes after every answer.
TEST(LoopbackHttpBatch, KeptConnectionsDroppedOrNotEveryAnswerInItsPlace) {
  // The three ways differ in what the client is told: nothing because nothing ends, nothing
  // although the connection ends, and an announced close.
  enum class Keep { Always, SilentlyAfterThree, ConnectionClose };
  const struct {
    const char* name;
    Keep keep;
  } cases[] = {
      {"kept", Keep::Always},
      {"dropped after three answers", Keep::SilentlyAfterThree},
      {"Connection: close", Keep::ConnectionClose},
  };
  constexpr std::size_t count = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The listening backlog is set to the system's maximum because a batch may open many
    // connections at once.
    HostileCore core(
        [&](int fd, int) {
          // Counts the answers on this one connection, as each connection runs its own call of the
          // handler.
          for (int answered = 0;;) {
            const std::string head = HostileCore::read_head(fd);
            const auto index = number_of(head);
            if (!index) return;
            // Recorded before the answer is sent, so that every request with a reply is already
            // counted when the batch returns.
            seen.add(head, *index);
            if (!HostileCore::send_all(fd, plain_answer(*index, c.keep == Keep::ConnectionClose ? "Connection: close\r\n" : "")))
              return;
            if (c.keep == Keep::ConnectionClose) return;
            // The answers before this carried no "Connection: close", so the client finds out when
            // it next uses the connection.
            if (++answered == 3 && c.keep == Keep::SilentlyAfterThree) return;
          }
        },
        SOMAXCONN);
    LoopbackHttpClient client;
    // Filled by the callback without a lock, which requires that perform_batch makes its calls one
    // at a time.
    std::vector<std::size_t> progress;
    const auto replies = client.perform_batch(*loopback_endpoint("http://127.0.0.1:" + std::to_string(core.port())), count,
                                              numbered, "Bearer s3cret", milliseconds(20'000),
                                              [&](std::size_t done) { progress.push_back(done); });
    ASSERT_EQ(replies.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(replies[i]) << i << ": " << replies[i].error().text;
      EXPECT_EQ(replies[i]->status, 200) << i;
      EXPECT_EQ(replies[i]->body, std::to_string(i)) << i;
    }
    // Each request reached the core once: none lost, none answered twice.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.times.size(), count);
    // This holds for the dropped connections too: a request sent into one that the core has left
    // was never read by a handler, so its second sending is the first to be counted.
    for (const auto& [index, times] : seen.times) EXPECT_EQ(times, 1) << index;
    EXPECT_EQ(seen.without_secret, 0);
    // One progress call per request, counting up to all of them.
    ASSERT_EQ(progress.size(), count);
    // The callback gets the number of requests finished so far, not the index of the one that
    // finished.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(progress[i], i + 1);
  }
}

// A core that misbehaves in every way a batch can meet, each request treated by its number:
// every request ends once, with the outcome its treatment gives, and the others are unharmed.
TEST(LoopbackHttpBatch, HostileAnswersEndOnlyTheirOwnRequest) {
  // A request that times out with no head has an outcome of its own here. "stalls mid-body" still
  // counts as BodyError, because its head arrived.
  enum class Outcome { Answer, BodyError, NoAnswer, TimedOut };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    // An empty function and a function that returns an empty string mean different things: the
    // first leaves the connection open in silence, the second sends nothing and, with close_after,
    // closes it.
    std::function<std::string(std::size_t)> answer;  // empty: nothing, the connection stalls
    bool close_after;
    Outcome outcome;
  } treatments[] = {
      {"plain", [](std::size_t i) { return plain_answer(i); }, false, Outcome::Answer},
      {"chunked",
       [&](std::size_t i) {
         // Splits the number after its first digit: 15 is sent as a chunk "1" and a chunk "5",
         // while 1 has a single chunk. Writing the second size in decimal works because it stays
         // below ten.
         const std::string body = std::to_string(i);
         return chunked_head + "1\r\n" + body.substr(0, 1) + "\r\n" +
                (body.size() > 1 ? std::to_string(body.size() - 1) + "\r\n" + body.substr(1) + "\r\n" : "") + "0\r\n\r\n";
       },
       false, Outcome::Answer},
      {"Connection: close", [](std::size_t i) { return plain_answer(i, "Connection: close\r\n"); }, true, Outcome::Answer},
      {"malformed header", [](std::size_t) { return std::string("HTTP/1.1 200 OK\r\nno colon\r\n\r\n"); }, false, Outcome::NoAnswer},
      {"negative Content-Length", [](std::size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc"); }, false,
       Outcome::NoAnswer},
      {"header past the bound", [](std::size_t) { return "HTTP/1.1 200 OK\r\nX-Flood: " + std::string(3000, 'x'); }, false,
       Outcome::NoAnswer},
      {"not HTTP", [](std::size_t) { return std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, false, Outcome::NoAnswer},
      {"huge Content-Length", [](std::size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"); },
       false, Outcome::BodyError},
      {"body past the bound", [](std::size_t) { return "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'z'); }, false,
       Outcome::BodyError},
      {"chunk size past the bound", [&](std::size_t) { return chunked_head + "fffffffff\r\nzz"; }, false, Outcome::BodyError},
      {"closed mid-body", [](std::size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); }, true,
       Outcome::BodyError},
      {"closed before answering", [](std::size_t) { return std::string(); }, true, Outcome::NoAnswer},
      {"stalls", nullptr, false, Outcome::TimedOut},
      {"stalls mid-body", [](std::size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); }, false,
       Outcome::BodyError},
  };
  const std::size_t kinds = std::size(treatments);
  // Fourteen treatments, twelve times each, make 168 requests. Handler and checks both find the
  // treatment by index modulo kinds, so neighbouring requests are treated differently.
  const std::size_t count = kinds * 12;
  Seen seen;
  HostileCore core(
      [&](int fd, int) {
        for (int answered = 0;;) {
          const std::string head = HostileCore::read_head(fd);
          const auto index = number_of(head);
          if (!index) return;
          seen.add(head, *index);
          const auto& treatment = treatments[*index % kinds];
          // Keeps the connection open without a word until the client gives up on it.
          if (!treatment.answer) return HostileCore::wait_closed(fd);
          const std::string answer = treatment.answer(*index);
          if (!answer.empty() && !HostileCore::send_all(fd, answer)) return;
          if (treatment.close_after) return;
          // After a faulty answer the core does not close by itself. The handler ends when the
          // client drops the connection, which it must do instead of sending another request
          // there.
          if (treatment.outcome != Outcome::Answer) return HostileCore::wait_closed(fd);
          // Keep-alive dropped now and then without a word: the next request finds it closed.
          if (++answered == 2) return;
        }
      },
      SOMAXCONN);
  // The batch has a body bound of its own, separate from the one for single requests. The
  // 3000-byte header passes the first limit and the 5000-byte body passes the second.
  LoopbackHttpClient client(LoopbackLimits{.max_head_bytes = 2048, .max_batch_body_bytes = 4096});
  const auto timeout = milliseconds(3000);
  const auto started = std::chrono::steady_clock::now();
  const auto replies = client.perform_batch(*loopback_endpoint("http://127.0.0.1:" + std::to_string(core.port())), count,
                                            numbered, "Bearer s3cret", timeout);
  // Every request, the stalled ones too, ends by its own time-out (generously: a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + std::chrono::seconds(5));
  ASSERT_EQ(replies.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& treatment = treatments[i % kinds];
    SCOPED_TRACE(std::string(treatment.name) + " #" + std::to_string(i));
    const auto& reply = replies[i];
    switch (treatment.outcome) {
      case Outcome::Answer:
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, std::to_string(i));
        EXPECT_FALSE(reply->body_error);
        break;
      case Outcome::BodyError:
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->body.empty());
        ASSERT_TRUE(reply->body_error);
        // Of the body errors, the stalled one alone may speak of a time-out. The others have to be
        // noticed from the bytes or from the close.
        EXPECT_EQ(reply->body_error->find("timed out") != std::string::npos, std::string(treatment.name) == "stalls mid-body")
            << *reply->body_error;
        break;
      case Outcome::NoAnswer:
        ASSERT_FALSE(reply) << reply->status;
        EXPECT_FALSE(reply.error().text.empty());
        EXPECT_FALSE(reply.error().timeout) << reply.error().text;
        // Holds even for "closed before answering", where the last attempt may have been on a new
        // connection: that connection was made, and was closed afterwards.
        EXPECT_FALSE(reply.error().connect) << reply.error().text;
        break;
      case Outcome::TimedOut:
        ASSERT_FALSE(reply) << reply->status;
        EXPECT_TRUE(reply.error().timeout) << reply.error().text;
        break;
    }
  }
  std::lock_guard lock(seen.mutex);
  // Says that each request reached the core at least once; the loop below sets the upper limit.
  EXPECT_EQ(seen.times.size(), count);
  // Only a request that got nothing back on a kept connection goes out again (once, on a new
  // connection); the core's answer to any other one is never asked for twice.
  for (const auto& [index, times] : seen.times) {
    const std::string name = treatments[index % kinds].name;
    // An upper limit and not an exact count: a request closed without an answer is seen twice if
    // it first went out on a kept connection, but once if its first connection was new.
    EXPECT_LE(times, name == "closed before answering" ? 2 : 1) << name << " #" << index;
  }
  EXPECT_EQ(seen.without_secret, 0);
}

// Each request in the batch must carry the full error by itself, with the same flags and text that
// a single refused request gets.
TEST(LoopbackHttpBatch, ARefusedControllerFailsEveryRequestAsAConnectError) {
  LoopbackHttpClient client;
  const int closed = free_loopback_port();
  const auto replies = client.perform_batch(*loopback_endpoint("http://127.0.0.1:" + std::to_string(closed)), 50, numbered,
                                            std::nullopt, milliseconds(5000));
  ASSERT_EQ(replies.size(), 50u);
  for (const auto& reply : replies) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().connect);
    EXPECT_FALSE(reply.error().timeout);
    EXPECT_NE(reply.error().text.find("Failed to connect to 127.0.0.1 port " + std::to_string(closed)), std::string::npos)
        << reply.error().text;
  }
  // A batch of zero requests gives an empty result, so there is no reply that could carry an error
  // about the port.
  EXPECT_TRUE(client.perform_batch(*loopback_endpoint("http://127.0.0.1:1"), 0, numbered, std::nullopt, milliseconds(10)).empty());
}

}  // namespace
}  // namespace pelio::test
