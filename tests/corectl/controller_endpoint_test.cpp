// A configuration readied for a start: a fresh secret, ports another program holds moved to free
// ones, and the rest of the file as it was; files it cannot take are left alone.

#include "core/controller_endpoint.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/mihomo/controller_access.h"
#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/temp_data_home.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

std::string port_text(int port) { return std::to_string(port); }

TEST(ReadiedConfiguration, AFreshSecretAndFreePortsTheRestAsItWas) {
  test::SilentServer busy_controller;
  test::SilentServer busy_mixed;
  const int free_port = test::free_loopback_port();
  const std::string busy_c = port_text(busy_controller.port());
  const std::string busy_m = port_text(busy_mixed.port());
  const struct {
    const char* name;
    std::string text;
    int controller;  // the port the file names
    bool moves_controller;
    bool moves_mixed;
    std::string kept;  // a part of the text that stays byte for byte
  } cases[] = {
      {"a file this client wrote, its lines replaced in place",
       "# written by the client\nexternal-controller: 127.0.0.1:" + busy_c + "\nsecret: old-secret\nmixed-port: " + busy_m +
           "\nproxies:\n- {name: 'A', type: ss, password: '123'}\nrules:\n- MATCH,DIRECT\n",
       busy_controller.port(), true, true, "# written by the client\n"},
      {"free ports stay",
       "external-controller: 127.0.0.1:" + port_text(free_port) + "\nsecret: old-secret\nmixed-port: " + port_text(free_port + 1) +
           "\nmode: rule\n",
       free_port, false, false, "mode: rule\n"},
      {"a flow-style file is parsed whole",
       "{external-controller: '127.0.0.1:" + busy_c + "', secret: old-secret, mixed-port: " + busy_m + "}\n",
       busy_controller.port(), true, true, ""},
      {"no secret yet: one is added", "external-controller: 127.0.0.1:" + busy_c + "\nmixed-port: " + busy_m + "\n",
       busy_controller.port(), true, true, ""},
      {"a value on the lines below: parsed whole", "secret:\n  old-secret\nexternal-controller: 127.0.0.1:" + busy_c + "\n",
       busy_controller.port(), true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    const fs::path file = folder.path() / "config.yaml";
    test::write_file(file, c.text);
    const auto endpoint = prepare_config_for_start(file);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message_text();
    const std::string after = test::read_file(file);
    ASSERT_TRUE(endpoint->secret.has_value());
    EXPECT_EQ(endpoint->secret->size(), 32U);
    EXPECT_EQ(get_controller_secret(file), endpoint->secret);
    EXPECT_EQ(after.find("old-secret"), std::string::npos) << after;
    EXPECT_EQ(get_controller_port(file), endpoint->port);
    EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:" + port_text(endpoint->port));
    EXPECT_EQ(endpoint->port == c.controller, !c.moves_controller) << after;
    if (c.moves_mixed) {
      ASSERT_TRUE(endpoint->proxy_port.has_value());
      EXPECT_NE(*endpoint->proxy_port, busy_mixed.port());
      EXPECT_NE(after.find("mixed-port: " + port_text(*endpoint->proxy_port)), std::string::npos) << after;
    }
    EXPECT_NE(after.find(c.kept), std::string::npos) << after;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(busy_controller.accepted(), 0U);
  EXPECT_EQ(busy_mixed.accepted(), 0U);
}

// The start's rewrite keeps every other line of a large file as it was, without parsing it.
TEST(ReadiedConfiguration, ALargeFileKeepsEveryOtherLine) {
  test::TempDir folder;
  const fs::path file = folder.path() / "runtime.yaml";
  std::string proxies = "proxies:\n";
  for (int i = 0; i < 20000; ++i) {
    proxies += "- {name: \"node " + std::to_string(i) + "\", type: ss, server: 10.0.0.1, port: " + std::to_string(1000 + i) +
               ", password: '00" + std::to_string(i) + "'}\n";
  }
  const std::string head = "mixed-port: " + port_text(test::free_loopback_port()) + "\nsecret: old\nexternal-controller: 127.0.0.1:" +
                           port_text(test::free_loopback_port()) + "\n";
  test::write_file(file, head + proxies);
  const auto endpoint = prepare_config_for_start(file);
  ASSERT_TRUE(endpoint.has_value());
  const std::string after = test::read_file(file);
  EXPECT_TRUE(after.ends_with(proxies));
  EXPECT_NE(after.find("secret: " + *endpoint->secret + "\n"), std::string::npos);
}

TEST(ReadiedConfiguration, FilesItCannotTakeAreLeftAlone) {
  test::TempDir folder;
  const fs::path target = folder.path() / "elsewhere.yaml";
  test::write_file(target, "secret: theirs\nexternal-controller: 127.0.0.1:9999\n");
  const struct {
    const char* name;
    std::string text;  // empty: a link to another file in its place
  } cases[] = {
      {"not a mapping", "- a\n- b\n"},
      {"not YAML", "secret: [unclosed\n"},
      {"a link in its place", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / "config.yaml";
    fs::remove(file);
    if (c.text.empty()) {
      fs::create_symlink(target, file);
    } else {
      test::write_file(file, c.text);
    }
    const auto endpoint = prepare_config_for_start(file);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_FALSE(endpoint->secret.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(test::read_file(file), c.text);
    }
  }
  // Nothing was written through the link.
  EXPECT_EQ(test::read_file(target), "secret: theirs\nexternal-controller: 127.0.0.1:9999\n");
  EXPECT_TRUE(fs::is_symlink(folder.path() / "config.yaml"));
}

}  // namespace
}  // namespace pelio
