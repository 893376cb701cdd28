// The loopback bridge wired as `pelio --serve` wires it: the pages from an asset table, calls
// decided by the access list with the bridge's own origin as the pages' origin.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "kit/http_client.h"
#include "lib/dispatcher.h"
#include "shell/access.h"
#include "shell/bridge_server.h"
#include "shell/web_assets.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio {

const AssetTable& fixture_asset_table();

namespace {

using test::http_request;

constexpr const char* token = "test-assets-token";

std::string fixture(const std::string& key) {
  std::ifstream in(std::filesystem::path(PELIO_FIXTURE_PAGES) / key.substr(1), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BridgeAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_shared<Dispatcher>(std::make_shared<AppState>());
    auto access = access_list_check(app_access_list(), [this](std::string_view origin) {
      return bridge_->is_own_origin(origin);
    });
    bridge_ = std::make_unique<BridgeServer>(dispatcher_, std::make_shared<AppHandle>(),
                                             table_web_assets(fixture_asset_table()), std::move(access),
                                             BridgeOptions{0, token});
    ASSERT_TRUE(bridge_->start());
    port_ = bridge_->port();
  }
  void TearDown() override { bridge_->stop(); }

  test::HttpReply get(const std::string& path, bool brotli) {
    std::map<std::string, std::string> headers{{"X-Pelio-Token", token}};
    headers["Accept-Encoding"] = brotli ? "gzip, deflate, br" : "identity";
    return http_request(port_, "GET", path, {}, headers);
  }

  nlohmann::json invoke(const std::string& cmd, const std::string& origin = {}) {
    std::map<std::string, std::string> headers{{"X-Pelio-Token", token}};
    if (!origin.empty()) headers["Origin"] = origin;
    auto reply = http_request(port_, "POST", "/__bridge/invoke", nlohmann::json{{"cmd", cmd}}.dump(), headers);
    EXPECT_EQ(reply.status, 200) << cmd;
    return nlohmann::json::parse(reply.body);
  }

  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BridgeServer> bridge_;
  int port_ = 0;
};

TEST_F(BridgeAssetsTest, ServesTheTableOnceCompressedOrPlain) {
  struct Case {
    const char* path;
    const char* served;
    const char* content_type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/geo/", "/index.html", "text/html"},
      {"/flags/d%65.svg", "/flags/de.svg", "image/svg+xml"},
      {"/assets/index-Ab12Cd34.js?v=2", "/assets/index-Ab12Cd34.js", "text/javascript"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      {"/settings/general", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    for (bool brotli : {true, false}) {
      const auto reply = get(c.path, brotli);
      ASSERT_EQ(reply.status, 200) << c.path;
      // The client undoes one brotli layer; the body is the file only if the bridge added no other.
      EXPECT_EQ(reply.body, fixture(c.served)) << c.path << (brotli ? " (br)" : "");
      EXPECT_EQ(reply.header("Content-Type"), c.content_type) << c.path;
      EXPECT_EQ(reply.headers.count("Content-Encoding"), brotli ? 1u : 0u) << c.path;
      if (brotli) {
        EXPECT_EQ(reply.header("Content-Encoding"), "br") << c.path;
      }
    }
  }
}

// A file named by its content may be kept for good; the entry document names the current ones
// and must be asked for on every visit, as must everything that is not such a file.
TEST_F(BridgeAssetsTest, OnlyHashedFilesAskedForByTheirNameMayBeKept) {
  constexpr const char* kept = "public, max-age=31536000, immutable";
  struct Case {
    const char* path;
    int status;
    const char* cache;
  };
  const Case cases[] = {
      {"/assets/index-Ab12Cd34.js", 200, kept},
      {"/assets/index-Ab12Cd34.js?v=2", 200, kept},
      {"/assets/ind%65x-Ab12Cd34.js", 200, kept},
      {"/", 200, "no-store"},
      {"/index.html", 200, "no-store"},
      {"/flags/de.svg", 200, "no-store"},
      {"/app-icon.png", 200, "no-store"},
      // A hashed name the build no longer has falls back to the entry page: never kept.
      {"/assets/index-Gone0000.js", 200, "no-store"},
      {"/assets/", 200, "no-store"},
      {"/settings/general", 200, "no-store"},
  };
  for (const auto& c : cases) {
    for (bool brotli : {true, false}) {
      const auto reply = get(c.path, brotli);
      EXPECT_EQ(reply.status, c.status) << c.path;
      EXPECT_EQ(reply.header("Cache-Control"), c.cache) << c.path << (brotli ? " (br)" : "");
    }
  }
  std::map<std::string, std::string> headers{{"X-Pelio-Token", token}};
  const auto answer = http_request(port_, "POST", "/__bridge/invoke", R"({"cmd":"get_version"})", headers);
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  const auto refused = http_request(port_, "POST", "/__bridge/invoke", "{}", headers);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
}

// The browser's own request for an icon the pages do not have is not found; it got the entry
// page's markup before.
TEST_F(BridgeAssetsTest, TheIconTheTableLacksIsNotFound) {
  for (const char* path : {"/favicon.ico", "/favicon.ico?x=1", "/fav%69con.ico"}) {
    const auto reply = get(path, true);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.find("<html"), std::string::npos) << path;
  }
  // Other paths still fall back to the entry page, and a refused request stays refused.
  EXPECT_EQ(get("/favicon.ico/", true).status, 404);
  EXPECT_EQ(get("/favicon", true).body, fixture("/index.html"));
  EXPECT_EQ(http_request(port_, "GET", "/favicon.ico", {}, {{"Host", "evil.example:" + std::to_string(port_)}}).status, 403);
}

// Every answer that carries a page file or a fallback refuses to be shown in another page's
// frame and to stay tied to a page of another origin that opened it: the entry page, a script, a
// path that falls back to the entry page, the icon the table lacks; with the token or without it
// (a frame or a window another page opens sends none), asked for the whole file or its head.
TEST_F(BridgeAssetsTest, EveryPageAnswerRefusesFraming) {
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/", 200},
      {"/?token=test-assets-token", 200},
      {"/index.html", 200},
      {"/assets/index-Ab12Cd34.js", 200},
      {"/flags/de.svg", 200},
      {"/settings/general", 200},
      {"/assets/index-Gone0000.js", 200},
      {"/favicon.ico", 404},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      for (bool with_token : {true, false}) {
        SCOPED_TRACE(std::string(method) + " " + c.path + (with_token ? " (token)" : ""));
        std::map<std::string, std::string> headers{{"Accept-Encoding", "br"}};
        if (with_token) headers["X-Pelio-Token"] = token;
        const auto reply = http_request(port_, method, c.path, {}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers.count("Content-Security-Policy"), 1u);
        EXPECT_EQ(reply.header("Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(reply.headers.count("X-Frame-Options"), 1u);
        EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(reply.headers.count("Cross-Origin-Opener-Policy"), 1u);
        EXPECT_EQ(reply.header("Cross-Origin-Opener-Policy"), "same-origin");
      }
    }
  }
}

// Page headers the application declares keep their policy, which gets the refusal in place of
// its own frame-ancestors: one policy, never a second beside it that a browser would have to
// reconcile, and no declared X-Frame-Options that would let a page of the same origin frame us.
TEST(BridgeFraming, ADeclaredPolicyGetsTheRefusalInPlaceOfItsOwn) {
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>());
  BridgeOptions options{0, token};
  options.page_headers = {{"content-security-policy", "default-src 'self'; frame-ancestors *; img-src data:"},
                          {"X-Frame-Options", "SAMEORIGIN"},
                          {"cross-origin-opener-policy", "unsafe-none"},
                          {"Referrer-Policy", "no-referrer"}};
  BridgeServer bridge(dispatcher, std::make_shared<AppHandle>(), table_web_assets(fixture_asset_table()), nullptr,
                      std::move(options));
  ASSERT_TRUE(bridge.start());
  for (const char* path : {"/", "/assets/index-Ab12Cd34.js", "/favicon.ico"}) {
    const auto reply = http_request(bridge.port(), "GET", path, {}, {{"X-Pelio-Token", token}});
    SCOPED_TRACE(path);
    std::vector<std::string> policies;
    std::vector<std::string> framing;
    std::vector<std::string> openers;
    for (const auto& [name, value] : reply.headers) {
      std::string lower = name;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower == "content-security-policy") policies.push_back(value);
      if (lower == "x-frame-options") framing.push_back(value);
      if (lower == "cross-origin-opener-policy") openers.push_back(value);
    }
    EXPECT_EQ(policies, std::vector<std::string>{"default-src 'self'; img-src data:; frame-ancestors 'none'"});
    EXPECT_EQ(framing, std::vector<std::string>{"DENY"});
    EXPECT_EQ(openers, std::vector<std::string>{"same-origin"});
    EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  }
  bridge.stop();
}

TEST(BridgeFraming, APolicyKeepsEveryOtherDirectiveAndLosesEveryFrameAncestors) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* declared;
    const char* sent;
  };
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; frame-ancestors 'none'"},
      {"default-src 'self';", "default-src 'self'; frame-ancestors 'none'"},
      // A browser heeds the first of two; neither may stand.
      {"Frame-Ancestors 'self'; script-src 'self'; frame-ancestors *", "script-src 'self'; frame-ancestors 'none'"},
      {" ;; frame-ancestors\thttp://127.0.0.1:1 ; ", "frame-ancestors 'none'"},
      // A directive whose name only begins with the word is another directive.
      {"frame-ancestors-x a", "frame-ancestors-x a; frame-ancestors 'none'"},
      {"", "frame-ancestors 'none'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusing_framing({{"Content-Security-Policy", c.declared}}),
              (Headers{{"Content-Security-Policy", c.sent}, {"X-Frame-Options", "DENY"}}))
        << c.declared;
  }
  // The report-only policy enforces nothing and is left as it is.
  EXPECT_EQ(refusing_framing({{"Content-Security-Policy-Report-Only", "frame-ancestors *"}}),
            (Headers{{"Content-Security-Policy-Report-Only", "frame-ancestors *"},
                     {"Content-Security-Policy", "frame-ancestors 'none'"},
                     {"X-Frame-Options", "DENY"}}));
  // Given twice, the refusal is the same.
  EXPECT_EQ(refusing_framing(refusing_framing({})), refusing_framing({}));
}

TEST_F(BridgeAssetsTest, CallsAreDecidedAsTheMainWindowsOwnPage) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(invoke("get_version"), nlohmann::json({{"ok", "1.2.0"}}));
  EXPECT_EQ(invoke("get_version", own), nlohmann::json({{"ok", "1.2.0"}}));
  EXPECT_EQ(invoke("get_version", "http://localhost:" + std::to_string(port_)), nlohmann::json({{"ok", "1.2.0"}}));
  EXPECT_EQ(invoke("plugin:window|hide", own), nlohmann::json({{"error", "Command plugin:window|hide not allowed by ACL"}}));
  // A granted key passes the list; no plugin answers it in this build.
  EXPECT_EQ(invoke("plugin:event|listen"), nlohmann::json({{"error", "Command plugin:event|listen not found"}}));
}

TEST(BridgeDefaults, ServeTheEmbeddedPagesAndTheAccessList) {
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>());
  BridgeServer bridge(dispatcher, std::make_shared<AppHandle>(), nullptr, nullptr, BridgeOptions{0, token});
  ASSERT_TRUE(bridge.start());
  const int port = bridge.port();
  const auto page = http_request(port, "GET", "/", {}, {{"X-Pelio-Token", token}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, find_asset(embedded_asset_table(), "/index.html").value());
  const auto refused = http_request(port, "POST", "/__bridge/invoke", R"({"cmd":"plugin:window|hide"})",
                                    {{"X-Pelio-Token", token}});
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "Command plugin:window|hide not allowed by ACL");
  bridge.stop();
}

}  // namespace
// What `pelio --serve` gives the bridge: the entry document marked while nobody is signed in.
TEST(BridgeFirstScreen, TheEntryDocumentCarriesTheMarkOnlyWhileTheHookNamesALayout) {
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>());
  std::string layout = "desktop";
  BridgeServer bridge(dispatcher, std::make_shared<AppHandle>(),
                      table_web_assets(fixture_asset_table(), [&layout] { return layout; }), nullptr,
                      BridgeOptions{0, token});
  ASSERT_TRUE(bridge.start());
  const int port = bridge.port();
  const std::string marked = mark_first_screen(fixture("/index.html"), "desktop");
  ASSERT_NE(marked, fixture("/index.html"));
  // Twice each: the second answer comes from the kept compressed document.
  for (const char* encoding : {"gzip, deflate, br", "identity", "gzip, deflate, br", "identity"}) {
    const auto page = http_request(port, "GET", "/", {}, {{"X-Pelio-Token", token}, {"Accept-Encoding", encoding}});
    EXPECT_EQ(page.status, 200);
    // The client undoes the brotli layer: the body is the marked document.
    EXPECT_EQ(page.body, marked) << encoding;
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    // Compressed once per mark and kept, it goes out compressed to a browser, plain to others.
    EXPECT_EQ(page.header("Content-Encoding"), std::string(encoding) == "identity" ? "" : "br") << encoding;
  }
  // Another layout's mark is its own document, not the one kept for the first.
  layout = "tv";
  const std::string marked_tv = mark_first_screen(fixture("/index.html"), "tv");
  for (const char* encoding : {"br", "identity"}) {
    EXPECT_EQ(http_request(port, "GET", "/", {}, {{"X-Pelio-Token", token}, {"Accept-Encoding", encoding}}).body, marked_tv);
  }
  layout = "desktop";
  EXPECT_EQ(http_request(port, "GET", "/", {}, {{"X-Pelio-Token", token}, {"Accept-Encoding", "br"}}).body, marked);
  // Scripts are untouched.
  const auto script = http_request(port, "GET", "/assets/index-Ab12Cd34.js", {}, {{"X-Pelio-Token", token}});
  EXPECT_EQ(script.body, fixture("/assets/index-Ab12Cd34.js"));
  // The mark tells whether someone is signed in: a request that has not shown the token (the
  // page is served to anyone on the machine) gets the document without it; the first visit,
  // which brings the token in its address, gets it.
  EXPECT_EQ(http_request(port, "GET", "/").body, fixture("/index.html"));
  EXPECT_EQ(http_request(port, "GET", "/?token=wrong").body, fixture("/index.html"));
  EXPECT_EQ(http_request(port, "GET", std::string("/?token=") + token).body, marked);
  layout.clear();
  const auto signed_in = http_request(port, "GET", "/", {}, {{"X-Pelio-Token", token}});
  EXPECT_EQ(signed_in.body, fixture("/index.html"));
  bridge.stop();
}

}  // namespace pelio
