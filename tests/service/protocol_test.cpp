// The request text, the START field decoder and the dispatch of every command, against a
// recording core.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process.h"
#include "ipc/protocol.h"
#include "service/service_kit.h"

namespace pelio::helper {
namespace {

using test::b64;

// Stands in for the real core: it notes the arguments of start_core and stop_core and answers with
// whatever the test has set, so no process is started and a reply can be traced to handle_request
// alone.
class RecordingCore final : public CoreControl {
 public:
  struct Start {
    std::string config;
    std::string core;
    std::uint32_t uid;
  };
  std::vector<Start> starts;
  std::vector<std::uint32_t> stops;
  // Set by the test alone. Neither start_core nor stop_core changes it, so STATUS follows this
  // value and not the commands sent before.
  std::optional<HeldCore> held;
  // Empty means success; other text becomes the error the call returns.
  std::string start_error;
  std::string stop_error;

  TextResult<void> start_core(const std::string& config, const std::string& core, std::uint32_t uid) override {
    // Recorded before the error is looked at, so a refused start is in the list as well; the
    // START|| check further down reads its entry with back().
    starts.push_back({config, core, uid});
    if (!start_error.empty()) return std::unexpected(start_error);
    return {};
  }
  TextResult<void> stop_core(std::uint32_t uid) override {
    stops.push_back(uid);
    if (!stop_error.empty()) return std::unexpected(stop_error);
    return {};
  }
  void stop_core_process() override {}
  std::optional<HeldCore> held_core() override { return held; }
};

TEST(ServiceProtocol, RequestTextIsLossyUtf8TrimmedOfUnicodeWhiteSpace) {
  EXPECT_EQ(request_text("VERSION\n"), "VERSION");
  EXPECT_EQ(request_text(" \t\r\nSTATUS \xE3\x80\x80\xC2\xA0"), "STATUS");  // U+3000, U+00A0
  // The literal is split because B is a hex digit: unsplit, the escape would run on into it. The
  // stray byte FF becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(request_text("A\xFF" "B"), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(request_text("\xE2\x80\xA8 x|y \xE2\x80\xA9"), "x|y");  // line and paragraph separators
  EXPECT_EQ(request_text("  \n "), "");
  // Zero-width space is no white space.
  EXPECT_EQ(request_text("\xE2\x80\x8BX"), "\xE2\x80\x8BX");
}

TEST(ServiceProtocol, SplitKeepsEmptyFields) {
  // Empty text gives one empty field, not an empty list.
  EXPECT_EQ(split_fields(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_fields("START||"), (std::vector<std::string_view>{"START", "", ""}));
  EXPECT_EQ(split_fields("a|b|c|d"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
}

struct DecodeCase {
  std::string request;
  std::string reply;
};

// Every way a START can fail before the core is touched, with the decoders' exact texts.
TEST(ServiceProtocol, StartDecodeErrors) {
  // A valid field, so that in the cases pairing it with a bad one only the other can be the cause.
  const std::string good = b64("/tmp/x.yaml");
  // The offsets count from the start of the decoded text or of the field. "ab" fills indexes 0 and
  // 1, then E4 opens a three-byte sequence with only two bytes there, hence index 2. In QUJDR four
  // symbols give ABC and the fifth alone holds 6 bits, too few for a byte. In QR== the R is 17,
  // binary 010001, and its last four bits should be zero; QQ== is the proper form. With both
  // fields bad, as in QQ and QQ, the config path is the one reported.
  const std::vector<DecodeCase> cases = {
      {"START", "ERR|Invalid START command"},
      {"START|" + good, "ERR|Invalid START command"},
      {"START|" + b64("\xFF\xFE") + "|" + good,
       "ERR|Invalid config path: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"START|" + b64("ab\xE4\xB8") + "|" + good,
       "ERR|Invalid config path: Invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"START|" + b64("\xED\xA0\x80") + "|" + good,  // an encoded surrogate
       "ERR|Invalid config path: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"START|" + good + "|ab!d", "ERR|Invalid core path: Invalid base64: Invalid symbol 33, offset 2."},
      {"START|" + good + "|Q=Q=", "ERR|Invalid core path: Invalid base64: Invalid symbol 61, offset 1."},
      {"START|" + good + "|QUJDR", "ERR|Invalid core path: Invalid base64: Invalid input length: 5"},
      {"START|" + good + "|QR==", "ERR|Invalid core path: Invalid base64: Invalid last symbol 82, offset 1."},
      {"START|" + good + "|QQ", "ERR|Invalid core path: Invalid base64: Invalid padding"},
      {"START|QQ|QQ", "ERR|Invalid config path: Invalid base64: Invalid padding"},
  };
  for (const auto& c : cases) {
    // A new core for each case, so a start recorded by one cannot show up in another.
    RecordingCore core;
    EXPECT_EQ(handle_request(c.request, core, 1000), c.reply) << c.request;
    EXPECT_TRUE(core.starts.empty()) << c.request;
  }
}

TEST(ServiceProtocol, StartDecodesBothPathsIgnoresExtraFieldsAndPassesTheCaller) {
  RecordingCore core;
  const std::string config = "/home/\xE7\x94\xA8\xE6\x88\xB7/runtime.yaml";
  EXPECT_EQ(handle_request("START|" + b64(config) + "|" + b64("/opt/pelio/mihomo") + "|extra|more", core, 1234),
            "OK|Started");
  // Ends the test on a wrong count, since starts[0] below would otherwise read past an empty list.
  ASSERT_EQ(core.starts.size(), 1u);
  EXPECT_EQ(core.starts[0].config, config);
  EXPECT_EQ(core.starts[0].core, "/opt/pelio/mihomo");
  EXPECT_EQ(core.starts[0].uid, 1234u);

  // Empty fields decode to empty paths, which the core then refuses.
  core.start_error = "Config file not found: ";
  EXPECT_EQ(handle_request("START||", core, 0), "ERR|Config file not found: ");
  EXPECT_EQ(core.starts.back().config, "");
}

TEST(ServiceProtocol, OtherCommands) {
  RecordingCore core;
  EXPECT_EQ(handle_request("VERSION", core, 0), test::version_reply());
  // Command names are case-sensitive, and the unknown name is echoed as it was sent.
  EXPECT_EQ(handle_request("version", core, 0), "ERR|Unknown command: version");
  EXPECT_EQ(handle_request("", core, 0), "ERR|Unknown command: ");
  EXPECT_EQ(handle_request("VERSION|x", core, 0), test::version_reply());
  // The program's own version, so the client tells a service of an older installation apart.
  EXPECT_EQ(handle_request("VERSION", core, 0), "OK|" PELIO_PROGRAM_VERSION);
  EXPECT_EQ(handle_request("STATUS", core, 1000), "OK|Stopped");
  // Process 4321, started by account 1000.
  core.held = HeldCore{4321, 1000};
  // The account that started the core and root see its process; anyone else only that one runs.
  EXPECT_EQ(handle_request("STATUS", core, 1000), "OK|Running|4321");
  EXPECT_EQ(handle_request("STATUS", core, 0), "OK|Running|4321");
  EXPECT_EQ(handle_request("STATUS", core, 1001), "OK|Running");
  // The core is still marked as held here, so the reply follows the result of stop_core and not
  // held_core.
  EXPECT_EQ(handle_request("STOP", core, 1000), "OK|Stopped");
  core.stop_error = "not yours";
  EXPECT_EQ(handle_request("STOP", core, 1001), "ERR|not yours");
  // Account 1001 got as far as the core although 1000 started it: whether a caller may stop it is
  // decided in stop_core, not in handle_request.
  EXPECT_EQ(core.stops, (std::vector<std::uint32_t>{1000, 1001}));
  // Just the first field is echoed, without the rest of the request.
  EXPECT_EQ(handle_request("HELLO|a|b", core, 0), "ERR|Unknown command: HELLO");
}

}  // namespace
}  // namespace pelio::helper
