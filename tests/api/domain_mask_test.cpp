/*
 * Exercises the domain mask, a shared setting that sends connections for one host name to the
 * addresses behind another name or IP. Tests enable a mask and then inspect the stored setting,
 * ask the resolver, or fetch through a built client. The DomainMask tests swap in their own clock
 * and name lookup, so cache age and lookup failures are under control, while the MaskedHttps tests
 * make real connections over loopback. The setting outlives a test unless it is cleared, so both
 * fixtures clear it before and after.
 */
#include "api/domain_mask.h"

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kit/answer_server.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/loopback_listener.h"
#include "kit/temp_data_home.h"
#include "kit/test_tls.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

// The defaults give a valid block that is switched on, so a test spells out just the field it
// varies.
CustDomain cust(std::string ip_domain, std::string domain = "https://panel.pelio.test", bool status = true) {
  return CustDomain{status, std::move(ip_domain), std::move(domain), false};
}

// Answers every name from a table and counts the questions.
class CountingLookup {
 public:
  void set(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    table_[host] = std::move(addresses);
  }
  std::size_t asked(const std::string& host) const {
    std::lock_guard lock(mutex_);
    const auto found = asked_.find(host);
    return found == asked_.end() ? 0 : found->second;
  }
  TextResult<std::vector<std::string>> operator()(const std::string& host) {
    std::lock_guard lock(mutex_);
    // Counted before the table is consulted, so failed lookups count too.
    ++asked_[host];
    const auto found = table_.find(host);
    // A name that was not set fails, while one set to {} succeeds with zero addresses; the tests
    // need both outcomes.
    if (found == table_.end()) return std::unexpected("failed to lookup address information: Name or service not known");
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> table_;
  std::map<std::string, std::size_t> asked_;
};

class DomainMask : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_domain_mask();
    lookup_ = std::make_shared<CountingLookup>();
    // The lambda holds its own shared_ptr, so the lookup lives as long as the seam; the clock is
    // passed as a plain pointer into the fixture.
    set_domain_mask_seams({&clock_, [l = lookup_](const std::string& host) { return (*l)(host); }});
  }
  void TearDown() override {
    // The seams point at clock_, which dies with the fixture, so they are dropped here first.
    set_domain_mask_seams({});
    clear_domain_mask();
  }
  test::FakeClock clock_;
  std::shared_ptr<CountingLookup> lookup_;
};

TEST_F(DomainMask, EnableValidatesAndLeavesTheSlotOnFailure) {
  // The blanks around the Host override are trimmed before it is stored.
  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), "https://panel.pelio.test", " cdn.pelio.test "));
  ASSERT_TRUE(current_domain_mask());
  EXPECT_EQ(current_domain_mask()->host_override, "cdn.pelio.test");

  // The first row is wrong in both its ip_domain and its target, and expects the cust_domain text:
  // that check comes first.
  const std::tuple<CustDomain, const char*, const char*> refused[] = {
      {cust("  "), "ftp://x", "Invalid cust_domain: empty domain/ip_domain"},
      {cust("127.0.0.1", " "), "https://x", "Invalid cust_domain: empty domain/ip_domain"},
      {cust("127.0.0.1"), "ftp://panel.pelio.test", "Invalid target_domain: must be http/https"},
      {cust("127.0.0.1"), "panel.pelio.test", "Invalid target_domain: must be http/https"},
      {cust("127.0.0.1"), "https://", "Invalid target_domain: must be http/https"},
      {cust("127.0.0.1"), "https://exa mple", "Invalid target_domain: must be http/https"},
  };
  for (const auto& [block, target, text] : refused) {
    auto enabled = enable_domain_mask(block, target, std::nullopt);
    ASSERT_FALSE(enabled) << target;
    EXPECT_EQ(enabled.error().code(), "E5001");
    EXPECT_EQ(enabled.error().message_text(), text);
    // The mask enabled at the top must survive each refusal, so a bad setting cannot switch off a
    // working one.
    ASSERT_TRUE(current_domain_mask());
    EXPECT_EQ(current_domain_mask()->target_domain, "https://panel.pelio.test");
  }
  // Switched off: succeeds and clears, whatever the texts say.
  ASSERT_TRUE(enable_domain_mask(cust("", "", false), "not a url", std::nullopt));
  EXPECT_FALSE(current_domain_mask());
  // A Host override of blanks alone counts as no override.
  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), "http://panel.pelio.test", "   "));
  EXPECT_FALSE(current_domain_mask()->host_override);
}

TEST_F(DomainMask, ResolverAnswersTheMaskedHostFromACacheOf300Seconds) {
  lookup_->set("mask-ip.pelio.test", {"127.0.0.1", "::1"});
  lookup_->set("other.pelio.test", {"127.0.0.9"});
  // The scheme, port and path of ip_domain are dropped before the lookup, which is asked for
  // mask-ip.pelio.test alone. The target is matched by host name, so its case, port and path play
  // no part.
  ASSERT_TRUE(enable_domain_mask(cust("https://mask-ip.pelio.test:8443/some/path"), "https://Panel.Pelio.Test:9443/api",
                                 std::nullopt));
  const DomainMaskResolver resolver;
  EXPECT_EQ(resolver.resolve("PANEL.pelio.test.").value(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(lookup_->asked("mask-ip.pelio.test"), 1u);
  // 299 s after the first lookup the cached addresses still serve, so the count stays at 1.
  clock_.advance(299s);
  EXPECT_EQ(resolver.resolve("panel.pelio.test").value().size(), 2u);
  EXPECT_EQ(lookup_->asked("mask-ip.pelio.test"), 1u);
  clock_.advance(2s);  // 301 s after the lookup
  EXPECT_EQ(resolver.resolve("panel.pelio.test").value().size(), 2u);
  EXPECT_EQ(lookup_->asked("mask-ip.pelio.test"), 2u);
  // Any other name goes to the system's resolver.
  EXPECT_EQ(resolver.resolve("other.pelio.test").value(), std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(lookup_->asked("other.pelio.test"), 1u);
  // A new setting starts with an empty cache.
  ASSERT_TRUE(enable_domain_mask(cust("mask-ip.pelio.test:8443"), "https://panel.pelio.test", std::nullopt));
  EXPECT_FALSE(current_domain_mask()->resolved_at);
  EXPECT_TRUE(resolver.resolve("panel.pelio.test"));
  // No time has passed since the second lookup, so the third one comes from the emptied cache and
  // not from its age.
  EXPECT_EQ(lookup_->asked("mask-ip.pelio.test"), 3u);
}

TEST_F(DomainMask, ResolverFallsBackToTheSystemWhenIpDomainFails) {
  lookup_->set("panel.pelio.test", {"127.0.0.5"});
  lookup_->set("empty.pelio.test", {});
  ASSERT_TRUE(enable_domain_mask(cust("broken.pelio.test"), "https://panel.pelio.test", std::nullopt));
  test::LogCapture logs;
  const DomainMaskResolver resolver;
  // broken.pelio.test has no table entry, so its lookup fails and the masked name itself is looked
  // up instead.
  EXPECT_EQ(resolver.resolve("panel.pelio.test").value(), std::vector<std::string>{"127.0.0.5"});
  EXPECT_TRUE(logs.contains("[DomainMask] Failed to resolve ip_domain broken.pelio.test: "));
  // A failed lookup leaves no timestamp, so the failure is not held as a cached answer.
  EXPECT_FALSE(current_domain_mask()->resolved_at);
  ASSERT_TRUE(enable_domain_mask(cust("empty.pelio.test"), "https://panel.pelio.test", std::nullopt));
  EXPECT_EQ(resolver.resolve("panel.pelio.test").value(), std::vector<std::string>{"127.0.0.5"});
  EXPECT_TRUE(logs.contains("[DomainMask] ip_domain resolved to 0 addrs, fallback to system DNS"));
  clear_domain_mask();
  EXPECT_EQ(resolver.resolve("panel.pelio.test").value(), std::vector<std::string>{"127.0.0.5"});
}

// Building a client is stricter than the resolver: where the resolver falls back to the system,
// the build returns an error, both for a failed lookup and for an empty answer.
TEST_F(DomainMask, BuildFailsWithE4003WhenIpDomainDoesNotResolve) {
  lookup_->set("empty.pelio.test", {});
  ASSERT_TRUE(enable_domain_mask(cust("broken.pelio.test"), "https://panel.pelio.test", std::nullopt));
  auto client = build_masked_client(5s, "PelioTest/1");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code(), "E4003");
  ASSERT_TRUE(enable_domain_mask(cust("empty.pelio.test"), "https://panel.pelio.test", std::nullopt));
  client = build_masked_client(5s, "PelioTest/1");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().first(), "ip_domain resolved to empty addrs");
  clear_domain_mask();
  // With no mask set, the line break in the user agent is what fails the build, under the same
  // code.
  client = build_masked_client(5s, "bad\nagent");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code(), "E4003");
}

// HTTPS on loopback with a CA of the test's own: the masked name reaches 127.0.0.1 and the
// certificate is checked against that name.
class MaskedHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_domain_mask();
    set_domain_mask_seams({});
    good_ = test::make_test_tls(dir_.path(), {"panel.pelio.test"}, "good");
    // A certificate of the same CA's kind but for another name.
    wrong_ = test::make_test_tls(dir_.path(), {"other.pelio.test"}, "wrong");
  }
  void TearDown() override { clear_domain_mask(); }
  std::string target(const test::AnswerServer& server, std::string_view path) const {
    return "https://panel.pelio.test:" + std::to_string(server.port()) + std::string(path);
  }
  test::TempDir dir_;
  test::TestTls good_;
  test::TestTls wrong_;
};

TEST_F(MaskedHttps, MaskedNameReachesLoopbackWithItsCertificateCheckedAndHostOverridden) {
  test::AnswerServer server(good_);
  server.set("/x", {200, "hello"});
  // Makes the client trust the CA that issued the server's certificate; it is set before the
  // client is built.
  test::ScopedEnv ca("PELIO_TEST_CA_FILE", good_.ca_file);
  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), target(server, ""), "cdn.pelio.test"));
  test::LogCapture logs;
  auto client = build_masked_client(5s, "PelioTest/1");
  ASSERT_TRUE(client) << client.error().message_text();
  auto answer = client->get(target(server, "/x"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(server.last_header("/x", "Host"), "cdn.pelio.test");
  EXPECT_EQ(server.last_version("/x"), "HTTP/1.1");
  EXPECT_EQ(server.last_user_agent("/x"), "PelioTest/1");
  // The mask's addresses carry port 0, yet the request reached the server's port: the port is
  // taken from the URL.
  EXPECT_TRUE(logs.contains("[DomainMask] resolve_to_addrs: target_host=panel.pelio.test, ip_domain=127.0.0.1, "
                            "addrs=[127.0.0.1:0]"));
}

// The masked name upgraded to https on another port by a redirect (the first hop plain http):
// the second hop goes to the mask's addresses too, with the Host override, though the name
// exists in no resolver of the system.
TEST_F(MaskedHttps, AnHttpsHopOnAnotherPortIsResolvedByTheMask) {
  test::AnswerServer server(good_);
  server.set("/x", {200, "hello"});
  test::ScopedEnv ca("PELIO_TEST_CA_FILE", good_.ca_file);
  const auto plain = test::listen_loopback();
  ASSERT_GE(plain.fd, 0);
  // Serves a single connection: reads the request head up to its blank line, then redirects to the
  // https server.
  std::thread redirecting([&] {
    const int client = ::accept(plain.fd, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(client, &byte, 1, 0) == 1) head += byte;
    test::send_all(client, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + target(server, "/x") +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
  });
  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), target(server, ""), "cdn.pelio.test"));
  auto client = build_masked_client(5s, "PelioTest/1");
  ASSERT_TRUE(client) << client.error().message_text();
  // This port differs from the one in the mask's target, and the scheme is http, so the first hop
  // also shows that the mask matches on the host name.
  auto answer = client->get("http://panel.pelio.test:" + std::to_string(plain.port) + "/go");
  ::shutdown(plain.fd, SHUT_RDWR);
  // The shutdown above wakes a thread still blocked in accept when the client did not connect, so
  // the join cannot hang there. The descriptor is closed after the join, when the thread no longer
  // uses it.
  redirecting.join();
  ::close(plain.fd);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(server.requests("/x"), 1u);
  EXPECT_EQ(server.last_header("/x", "Host"), "cdn.pelio.test");
}

TEST_F(MaskedHttps, CertificateForAnotherNameIsRefused) {
  test::AnswerServer server(wrong_);
  server.set("/x", {200, "hello"});
  // Trusting this certificate's own CA leaves the name as the sole reason for refusal.
  test::ScopedEnv ca("PELIO_TEST_CA_FILE", wrong_.ca_file);
  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), target(server, ""), std::nullopt));
  auto client = build_masked_client(5s, "PelioTest/1");
  ASSERT_TRUE(client);
  auto answer = client->get(target(server, "/x"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().connect) << answer.error().text;
  // The handshake failed before a request was sent, so nothing reached the server.
  EXPECT_EQ(server.requests("/x"), 0u);
}

TEST_F(MaskedHttps, CertificateOfAnUnknownAuthorityIsRefused) {
  test::AnswerServer server(good_);
  server.set("/x", {200, "hello"});
  // The reverse of the previous test: the certificate carries the right name, but the client
  // trusts the other certificate's CA.
  test::ScopedEnv ca("PELIO_TEST_CA_FILE", wrong_.ca_file);
  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), target(server, ""), std::nullopt));
  auto answer = build_masked_client(5s, "PelioTest/1")->get(target(server, "/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(server.requests("/x"), 0u);
}

TEST_F(MaskedHttps, ProxyFromTheEnvironmentOnlyWithoutAMask) {
  test::AnswerServer proxy;
  // A plain http request through a proxy carries the whole URL as its target, hence the absolute
  // key.
  proxy.set("http://panel.pelio.test/p", {200, "via proxy"});
  test::AnswerServer direct;
  direct.set("/p", {200, "direct"});
  test::ScopedEnv env("http_proxy", proxy.url(""));
  // Unset, so that a value inherited from the environment cannot exempt the host from the proxy.
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  auto unmasked = build_masked_client(5s, "PelioTest/1");
  ASSERT_TRUE(unmasked);
  auto via = unmasked->get("http://panel.pelio.test/p");
  ASSERT_TRUE(via) << via.error().text;
  EXPECT_EQ(proxy.events().size(), 2u);

  ASSERT_TRUE(enable_domain_mask(cust("127.0.0.1"), "http://panel.pelio.test:" + std::to_string(direct.port()),
                                 std::nullopt));
  auto masked = build_masked_client(5s, "PelioTest/1");
  ASSERT_TRUE(masked);
  auto answer = masked->get("http://panel.pelio.test:" + std::to_string(direct.port()) + "/p");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "direct");
  // The count is unchanged since the unmasked request, so the masked one went around the proxy
  // although http_proxy is still set.
  EXPECT_EQ(proxy.events().size(), 2u);
}

TEST(NormalizeDomain, OnlyTrailingDotsAndAsciiCase) {
  EXPECT_EQ(normalize_domain("Panel.Pelio.TEST..."), "panel.pelio.test");
  // Blanks are kept: trimming is not part of this function.
  EXPECT_EQ(normalize_domain(" Panel "), " panel ");
  // The dot goes and B is lowered, but Ä stays as it is because it lies outside ASCII.
  EXPECT_EQ(normalize_domain("ÄB."), "Äb");
}

}  // namespace
}  // namespace pelio
