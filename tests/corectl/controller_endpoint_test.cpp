// A configuration readied for a start: a fresh secret, the controller on 127.0.0.1, ports another
// program holds moved to free ones, and the rest of the file as it was; the readied lines of a
// file this process wrote are written anew without a parse of the rest, any other file is parsed
// whole, and files it cannot take are refused in words.

#include "core/controller_endpoint.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/mihomo/controller_access.h"
#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "kit/yaml_reader.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

std::string port_text(int port) { return std::to_string(port); }

constexpr std::string_view kFast = "its readied lines as this client wrote them";
constexpr std::string_view kWhole = "the whole file parsed";

// What a core would read from the file: one secret, the endpoint's, and one controller, on
// 127.0.0.1 at the endpoint's port.
void expect_readied(const fs::path& file, const ControllerEndpoint& endpoint) {
  const std::string text = test::read_file(file);
  const auto top = test::read_top_level(text);
  ASSERT_TRUE(top.has_value()) << top.error() << "\n" << text;
  ASSERT_TRUE(endpoint.secret.has_value());
  EXPECT_EQ(top->count("secret"), 1U) << text;
  EXPECT_EQ(top->value("secret"), endpoint.secret) << text;
  EXPECT_EQ(top->count("external-controller"), 1U) << text;
  EXPECT_EQ(top->value("external-controller"), "127.0.0.1:" + port_text(endpoint.port)) << text;
  EXPECT_EQ(endpoint.base_url, "http://127.0.0.1:" + port_text(endpoint.port));
  EXPECT_FALSE(top->has_merge()) << text;
  EXPECT_EQ(top->count("external-controller-unix"), 0U) << text;
}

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
      {"a block file", "# written by hand\nexternal-controller: 127.0.0.1:" + busy_c + "\nsecret: old-secret\nmixed-port: " + busy_m +
                           "\nproxies:\n- {name: 'A', type: ss, password: '123'}\nrules:\n- MATCH,DIRECT\n",
       busy_controller.port(), true, true, "proxies:\n- {name: 'A', type: ss, password: '123'}\nrules:\n- MATCH,DIRECT\n"},
      {"free ports stay",
       "external-controller: 127.0.0.1:" + port_text(free_port) + "\nsecret: old-secret\nmixed-port: " + port_text(free_port + 1) +
           "\nmode: rule\n",
       free_port, false, false, "mode: rule\n"},
      {"a flow-style file", "{external-controller: '127.0.0.1:" + busy_c + "', secret: old-secret, mixed-port: " + busy_m + "}\n",
       busy_controller.port(), true, true, ""},
      {"no secret yet: one is added", "external-controller: 127.0.0.1:" + busy_c + "\nmixed-port: " + busy_m + "\n",
       busy_controller.port(), true, true, ""},
      {"a value on the lines below", "secret:\n  old-secret\nexternal-controller: 127.0.0.1:" + busy_c + "\n",
       busy_controller.port(), true, false, ""},
      {"a controller open to the network", "external-controller: 0.0.0.0:" + port_text(free_port) + "\nsecret: old-secret\n",
       free_port, false, false, ""},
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
    expect_readied(file, *endpoint);
    EXPECT_EQ(get_controller_secret(file), endpoint->secret);
    EXPECT_EQ(after.find("old-secret"), std::string::npos) << after;
    EXPECT_EQ(get_controller_port(file), endpoint->port);
    EXPECT_EQ(endpoint->port == c.controller, !c.moves_controller) << after;
    // Each readied key on a line of its own, where the file had it.
    EXPECT_TRUE(("\n" + after).contains("\nsecret: " + *endpoint->secret + "\n")) << after;
    EXPECT_TRUE(("\n" + after).contains("\nexternal-controller: 127.0.0.1:" + port_text(endpoint->port) + "\n")) << after;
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

// The file a start wrote is readied again by its head lines alone: every byte after them stays,
// and each start has a secret of its own.
TEST(ReadiedConfiguration, AFileThisProcessWroteGetsItsHeadLinesAnew) {
  test::LogCapture logs;
  test::TempDir folder;
  const fs::path file = folder.path() / "runtime.yaml";
  std::string proxies = "proxies:\n";
  for (int i = 0; i < 20000; ++i) {
    proxies += "- {name: \"node " + std::to_string(i) + "\", type: ss, server: 10.0.0.1, port: " + std::to_string(1000 + i) +
               ", password: '00" + std::to_string(i) + "'}\n";
  }
  test::write_file(file, "mixed-port: " + port_text(test::free_loopback_port()) + "\nsecret: old\nexternal-controller: 127.0.0.1:" +
                             port_text(test::free_loopback_port()) + "\n" + proxies);
  const auto first = prepare_config_for_start(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(logs.contains(kWhole));
  const std::string once = test::read_file(file);
  EXPECT_TRUE(once.ends_with(proxies)) << once.substr(0, 300);
  logs.clear();

  const auto second = prepare_config_for_start(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(logs.contains(kFast));
  EXPECT_FALSE(logs.contains(kWhole));
  EXPECT_NE(second->secret, first->secret);
  expect_readied(file, *second);
  const std::string twice = test::read_file(file);
  const auto after_head = [](const std::string& text) { return text.substr(text.find("\nproxies:\n")); };
  EXPECT_EQ(after_head(twice), after_head(once));
}

// Only the very text that was written is taken by its lines: a file changed since, by a byte or a
// line, is parsed whole, and so the core reads no controller the start did not ready.
TEST(ReadiedConfiguration, AFileChangedSinceItWasWrittenIsParsedWhole) {
  const struct {
    const char* name;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"a controller of its own added, behind a quoted key",
       [](std::string text) { return text + "\"external-controller-unix\": core.sock\n"; }},
      {"a second secret behind a merge key", [](std::string text) { return text + "<<: {secret: planted}\n"; }},
      {"one byte changed", [](std::string text) {
         text[text.find("mode: rule")] = 'M';
         return text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    const fs::path file = folder.path() / "runtime.yaml";
    test::write_file(file, "external-controller: 127.0.0.1:" + port_text(test::free_loopback_port()) + "\nmode: rule\n");
    ASSERT_TRUE(prepare_config_for_start(file).has_value());
    test::write_file(file, c.edit(test::read_file(file)));
    test::LogCapture logs;
    const auto endpoint = prepare_config_for_start(file);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message_text();
    EXPECT_TRUE(logs.contains(kWhole));
    expect_readied(file, *endpoint);
  }
}

TEST(ReadiedConfiguration, FilesItCannotTakeAreRefusedInWordsAndLeftAlone) {
  test::TempDir folder;
  const fs::path target = folder.path() / "elsewhere.yaml";
  test::write_file(target, "secret: theirs\nexternal-controller: 127.0.0.1:9999\n");
  std::string large = "x: '";
  large.append(std::size_t{32} << 20, 'a');
  large += "'\n";
  const struct {
    const char* name;
    std::string text;  // empty: a link to another file in its place
    const char* says;
  } cases[] = {
      {"not a mapping", "- a\n- b\n", "holds no mapping of settings"},
      {"nothing at all", "# only a comment\n", "holds no mapping of settings"},
      {"not YAML", "secret: [unclosed\n", "is not valid YAML: did not find expected ',' or ']'"},
      {"a key given twice", "secret: a\nsecret: b\n", "duplicate key `secret` at line 2"},
      {"a merge of no mapping", "<<: [a]\n", "merge key (<<) takes a mapping or a list of mappings"},
      {"beyond the size limit", large, "file larger than 33554432 bytes"},
      {"a link in its place", "", "it is a link or not a regular file"},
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
    ASSERT_FALSE(endpoint.has_value());
    const std::string message = endpoint.error().message_text();
    EXPECT_TRUE(message.starts_with("The core is not started with \"" + file.string() + "\": ")) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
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
