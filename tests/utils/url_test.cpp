#include "utils/url.h"

#include <gtest/gtest.h>

namespace pelio {
namespace {

struct ParseCase {
  const char* input;
  const char* href;  // nullptr: refused with `error`
  const char* error;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SerialisesOrRefusesAsBrowsersDo) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.input);
  if (c.href == nullptr) {
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  } else {
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    ::testing::Values(
        ParseCase{"https://Example.COM/a/b?x=1#top", "https://example.com/a/b?x=1#top", nullptr},
        ParseCase{"HTTP://example.com", "http://example.com/", nullptr},
        ParseCase{"https://example.com:443/", "https://example.com/", nullptr},
        ParseCase{"http://example.com:80", "http://example.com/", nullptr},
        ParseCase{"https://example.com:8443", "https://example.com:8443/", nullptr},
        ParseCase{"http://example.com:443/", "http://example.com:443/", nullptr},
        ParseCase{"https://example.com:/x", "https://example.com/x", nullptr},
        ParseCase{"  https://example.com/\t\n  ", "https://example.com/", nullptr},
        ParseCase{"https://exa\nmple.com/", "https://example.com/", nullptr},
        ParseCase{"https://bücher.example/", "https://xn--bcher-kva.example/", nullptr},
        ParseCase{"https://MÜNCHEN.de/", "https://xn--mnchen-3ya.de/", nullptr},
        ParseCase{"https://例え.テスト/", "https://xn--r8jz45g.xn--zckzah/", nullptr},
        ParseCase{"https://faß.de/", "https://xn--fa-hia.de/", nullptr},
        ParseCase{"https://ex%61mple.com/", "https://example.com/", nullptr},
        ParseCase{"https://example.com./", "https://example.com./", nullptr},
        ParseCase{"http://127.0.0.1:8080/p", "http://127.0.0.1:8080/p", nullptr},
        ParseCase{"http://0x7f.1/", "http://127.0.0.1/", nullptr},
        ParseCase{"http://2130706433/", "http://127.0.0.1/", nullptr},
        ParseCase{"http://0177.0.0.01/", "http://127.0.0.1/", nullptr},
        ParseCase{"http://[::1]:8080/", "http://[::1]:8080/", nullptr},
        ParseCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", nullptr},
        ParseCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", nullptr},
        ParseCase{"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", nullptr},
        ParseCase{"http://user:pa ss@host/", "http://user:pa%20ss@host/", nullptr},
        ParseCase{"https://h/a b/ü?q r#f g", "https://h/a%20b/%C3%BC?q%20r#f%20g", nullptr},
        ParseCase{"https://h/a/../b/./c", "https://h/b/c", nullptr},
        ParseCase{"https:\\\\h\\a\\b", "https://h/a/b", nullptr},
        ParseCase{"https:example.com/x", "https://example.com/x", nullptr},
        ParseCase{"https://h?", "https://h/?", nullptr},
        ParseCase{"about:blank", "about:blank", nullptr},
        ParseCase{"mailto:Someone@Example.com", "mailto:Someone@Example.com", nullptr},
        ParseCase{"localhost:8080", "localhost:8080", nullptr},
        ParseCase{"foo://Host.Name/p", "foo://Host.Name/p", nullptr},
        ParseCase{"file:///etc/hosts", "file:///etc/hosts", nullptr},
        ParseCase{"", nullptr, "relative URL without a base"},
        ParseCase{"example.com", nullptr, "relative URL without a base"},
        ParseCase{"/api/v1", nullptr, "relative URL without a base"},
        ParseCase{"//example.com/", nullptr, "relative URL without a base"},
        ParseCase{"1http://x/", nullptr, "relative URL without a base"},
        ParseCase{"https://", nullptr, "empty host"},
        ParseCase{"https:///x", "https://x/", nullptr},
        ParseCase{"https://?q", nullptr, "empty host"},
        ParseCase{"http://:80/", nullptr, "empty host"},
        ParseCase{"http://user@/", nullptr, "empty host"},
        ParseCase{"http://h:65536/", nullptr, "invalid port number"},
        ParseCase{"http://h:8a/", nullptr, "invalid port number"},
        ParseCase{"http://h:-1/", nullptr, "invalid port number"},
        ParseCase{"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        ParseCase{"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
        ParseCase{"http://09.1/", nullptr, "invalid IPv4 address"},
        ParseCase{"http://[::1/", nullptr, "invalid IPv6 address"},
        ParseCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
        ParseCase{"http://[::1%eth0]/", nullptr, "invalid IPv6 address"},
        ParseCase{"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
        ParseCase{"http://a b/", nullptr, "invalid domain character"},
        ParseCase{"http://a<b/", nullptr, "invalid domain character"},
        ParseCase{"http://a%00b/", nullptr, "invalid domain character"},
        ParseCase{"http://a%25b/", nullptr, "invalid domain character"},
        ParseCase{"http://xn--a.example/", nullptr, "invalid international domain name"}));

TEST(UrlParts, GivesTheSerialisedPieces) {
  auto url = Url::parse("HTTPS://User:Secret@Bücher.Example:8443/p/q?x=1#f");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "xn--bcher-kva.example");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Secret");
  EXPECT_EQ(url->path(), "/p/q");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "f");

  auto blank = Url::parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->host().has_value());
  EXPECT_EQ(blank->path(), "blank");

  auto plain = Url::parse("https://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
}

struct HostPortCase {
  const char* input;
  std::optional<std::string> host_port;
  std::optional<std::string> origin;
};

TEST(UrlHostPort, HostPortAndOriginTable) {
  const HostPortCase cases[] = {
      {"https://API.Example.com/api/v1", "api.example.com", "https://api.example.com"},
      {"https://api.example.com:443/x", "api.example.com", "https://api.example.com"},
      {"https://api.example.com:8443/x?y#z", "api.example.com:8443", "https://api.example.com:8443"},
      {"http://api.example.com:80", "api.example.com", "http://api.example.com"},
      {"http://api.example.com:443", "api.example.com:443", "http://api.example.com:443"},
      {"http://user:pw@127.0.0.1:18080/sub/dir/", "127.0.0.1:18080", "http://127.0.0.1:18080"},
      {"http://[::1]:9000/", "[::1]:9000", "http://[::1]:9000"},
      {"https://bücher.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"api.example.com", std::nullopt, std::nullopt},
      {"about:blank", std::nullopt, std::nullopt},
      {"file:///etc/passwd", std::nullopt, std::nullopt},
      {"https://", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host_port(c.input), c.host_port) << c.input;
    EXPECT_EQ(url_origin(c.input), c.origin) << c.input;
  }
}

TEST(UrlHost, TakesTheUrlHostElseTheTextBeforeTheColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Mask.Example.com:8443/path?q", "mask.example.com"},
      {"mask.example.com:8443", "mask.example.com"},
      {"mask.example.com", "mask.example.com"},
      {"127.0.0.1", "127.0.0.1"},
      {"localhost:9", "localhost"},
      {"http://[::1]:80/", "[::1]"},
      {"  ", "  "},
      {"", ""},
  };
  for (const auto& [input, host] : cases) EXPECT_EQ(url_host(input), host) << input;
}

TEST(JoinApiUrl, OneSlashAtTheJointWhateverEachSideCarries) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://a.example", "api/v1", "https://a.example/api/v1"},
      {"https://a.example/", "/api/v1", "https://a.example/api/v1"},
      {"https://a.example///", "///api/v1/", "https://a.example/api/v1/"},
      {"/api/v1/", "/user/info", "api/v1/user/info"},
      {"api/v1", "user/info", "api/v1/user/info"},
      {"", "/user/info", "/user/info"},
      {"https://a.example", "", "https://a.example/"},
  };
  for (const auto& [base, path, joined] : cases) EXPECT_EQ(join_api_url(base, path), joined) << base << " + " << path;
}

TEST(UrlParse, HostileInputIsRefusedOrBoundedWithoutCrashing) {
  // A huge host, a port of many digits and deep dot segments must come back as a value.
  const std::string long_label(70000, 'a');
  auto huge = Url::parse("https://" + long_label + ".example/");
  ASSERT_TRUE(huge);  // browsers do not limit the length either
  EXPECT_EQ(huge->host()->size(), long_label.size() + 8);
  EXPECT_EQ(Url::parse("http://h:" + std::string(5000, '9') + "/").error(), "invalid port number");
  std::string dots = "http://h";
  for (int i = 0; i < 5000; ++i) dots += "/..";
  auto climbed = Url::parse(dots + "/etc");
  ASSERT_TRUE(climbed);
  EXPECT_EQ(climbed->path(), "/etc");
  EXPECT_EQ(Url::parse(std::string("http://h\0x/", 11)).error(), "invalid domain character");
}

}  // namespace
}  // namespace pelio
