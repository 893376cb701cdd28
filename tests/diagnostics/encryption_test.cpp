/*
 * Checks the password form of an archive from both ends: encrypt_diagnostic_file and the password
 * option of build_diagnostic_archive write it, and decrypt_diagnostic_file, called directly or as
 * a command, turns it back. The file is a first line PELIO-ENC-V1 followed by base64 text, and the
 * decrypted result has to equal the plain archive byte for byte. The refusals cover empty and
 * wrong passwords, malformed content, special or huge files and an output that already exists. The
 * last test is about redact_sensitive_fields and needs no fixture.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics_fixture.h"
#include "utils/base64.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::DiagnosticsTest;

class Encryption : public DiagnosticsTest {
 protected:
  // A plain archive with content (its Deflate data is not UTF-8 text).
  fs::path plain_archive() {
    write_log("Pelio.2025-01-31.log", std::string(2000, 'x') + "\n", clock_.now());
    auto result = build_diagnostic_archive({}, clock_);
    EXPECT_TRUE(result.has_value());
    return result ? result->file_path : fs::path();
  }

  // Runs the decrypt command, expects it to be refused and returns the error text for the caller
  // to search. An unexpected success marks the test failed.
  std::string rejection(Json args) {
    auto answer = call("decrypt_diagnostic_file", std::move(args));
    EXPECT_FALSE(answer.ok) << answer.text;
    return answer.text;
  }
};

TEST_F(Encryption, RoundTripIsByteForByte) {
  const fs::path zip = plain_archive();
  const fs::path enc = temp_.path() / "copy.zip.enc";
  // The non-ASCII letters show that a password means the same in a direct call and through the
  // command's JSON.
  ASSERT_TRUE(encrypt_diagnostic_file(zip, enc, "pässwörd"));
  const std::string text = read_file(enc);
  // ASSERT, because the substr(13) below relies on the marker: 12 characters and a line feed.
  ASSERT_TRUE(text.starts_with("PELIO-ENC-V1\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  auto scrambled = base64_decode(std::string_view(text).substr(13));
  ASSERT_TRUE(scrambled.has_value());
  // The decoded payload is exactly as long as the archive.
  EXPECT_EQ(scrambled->size(), fs::file_size(zip));
  EXPECT_NE(*scrambled, read_file(zip));

  auto answer = call("decrypt_diagnostic_file", {{"filePath", enc.string()}, {"password", "pässwörd"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(Json::parse(answer.text), (temp_.path() / "copy.zip").string());  // ".enc" dropped, one ".zip"
  EXPECT_EQ(read_file(temp_.path() / "copy.zip"), read_file(zip));

  const fs::path chosen = temp_.path() / "chosen.bin";
  // With outputPath the name is used as given, and nothing is derived from filePath.
  answer = call("decrypt_diagnostic_file", {{"filePath", enc.string()}, {"password", "pässwörd"}, {"outputPath", chosen.string()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(read_file(chosen), read_file(zip));
}

TEST_F(Encryption, PasswordExport) {
  write_log("Pelio.2025-01-31.log", "today\n", clock_.now());
  DiagnosticExportOptions options;
  options.password = "secret-pw";
  auto result = build_diagnostic_archive(options, clock_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->file_path.string().ends_with(".zip.enc"));
  EXPECT_TRUE(result->encrypted);
  EXPECT_EQ(result->file_size, fs::file_size(result->file_path));
  fs::path plain = result->file_path;
  // Without an argument this drops only the last extension, so x.zip.enc becomes x.zip. That plain
  // file must not be left beside the encrypted one.
  plain.replace_extension();
  EXPECT_FALSE(fs::exists(plain));

  // The default output name restores the plain archive's name.
  auto decrypted = decrypt_diagnostic_file(result->file_path, "secret-pw", std::nullopt);
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_EQ(*decrypted, plain);
  const auto entries = test::read_zip(plain);
  const auto* metadata = test::find_entry(entries, "metadata.json");
  ASSERT_NE(metadata, nullptr);
  // metadata.json lies inside the archive and is written before encryption, so it has to know by
  // then that a password was set.
  EXPECT_EQ(nlohmann::json::parse(metadata->data)["encrypted"], true);
  EXPECT_EQ(test::find_entry(entries, "logs/Pelio.2025-01-31.log")->data, "today\n");
  for (const auto& e : entries) EXPECT_EQ(e.data.find("secret-pw"), std::string::npos) << e.name;
}

TEST_F(Encryption, EmptyArchiveRoundTrip) {
  DiagnosticExportOptions options;
  options.include_logs = options.include_config = options.include_system_info = false;
  // There is still something to encrypt: the 22 bytes of a ZIP without entries.
  options.password = "k";
  auto result = build_diagnostic_archive(options, clock_);
  ASSERT_TRUE(result.has_value()) << result.error();
  auto decrypted = decrypt_diagnostic_file(result->file_path, "k", std::nullopt);
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_TRUE(test::read_zip(*decrypted).empty());
}

TEST_F(Encryption, EmptyPasswordIsRefused) {
  DiagnosticExportOptions options;
  // An empty password is not the same as none: it is refused instead of giving a plain archive.
  options.password = "";
  auto result = build_diagnostic_archive(options, clock_);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Password must not be empty"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(diagnostic_work_folder()));  // refused before anything was written

  auto answer = call("export_diagnostic_archive", {{"options", {{"password", ""}}}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("Password must not be empty"), std::string::npos) << answer.text;

  // Comes only now, since building an archive creates the work folder that had to be missing
  // above.
  const fs::path zip = plain_archive();
  const fs::path enc = temp_.path() / "a.zip.enc";
  ASSERT_TRUE(encrypt_diagnostic_file(zip, enc, "pw"));
  EXPECT_NE(rejection({{"filePath", enc.string()}, {"password", ""}}).find("Password must not be empty"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp_.path() / "a.zip"));
  EXPECT_FALSE(encrypt_diagnostic_file(zip, temp_.path() / "b.enc", "").has_value());
}

TEST_F(Encryption, WrongPasswordWritesNothing) {
  const fs::path zip = plain_archive();
  const fs::path enc = temp_.path() / "a.zip.enc";
  ASSERT_TRUE(encrypt_diagnostic_file(zip, enc, "right"));
  // One of the same length, one a letter short, one a character longer, and a single letter in the
  // other case.
  for (const char* wrong : {"wrong", "righ", "right!", "R"}) {
    const std::string text = rejection({{"filePath", enc.string()}, {"password", wrong}});
    EXPECT_NE(text.find("E3003"), std::string::npos) << text;
    EXPECT_NE(text.find("Wrong password"), std::string::npos) << text;
  }
  // The name that decryption derives from a.zip.enc must still be unused after the four refusals.
  EXPECT_FALSE(fs::exists(temp_.path() / "a.zip"));
}

TEST_F(Encryption, MalformedFiles) {
  const fs::path zip = plain_archive();
  const fs::path enc = temp_.path() / "a.zip.enc";
  ASSERT_TRUE(encrypt_diagnostic_file(zip, enc, "pw"));
  const std::string good = read_file(enc);
  struct Case {
    std::string content;
    std::string expected;
  };
  // The cases differ in where reading stops. Bad text after the marker line, even one final line
  // feed, fails as base64. The raw ZIP fails while being read, because it is not UTF-8 text.
  // Without the marker, or with the marker but no line feed after it, the format itself is
  // refused.
  const Case cases[] = {
      {good + "\n", "Failed to decode base64: "},
      {"PELIO-ENC-V1\nab cd", "Failed to decode base64: "},
      {read_file(zip), "Failed to read encrypted file: "},
      {"just some text", "Invalid encrypted file format"},
      {"PELIO-ENC-V1", "Invalid encrypted file format"},
  };
  const fs::path bad = temp_.path() / "bad.zip.enc";
  for (const auto& c : cases) {
    fs::remove(bad);
    write_file(bad, c.content);
    EXPECT_NE(rejection({{"filePath", bad.string()}, {"password", "pw"}}).find(c.expected), std::string::npos) << c.expected;
  }
  EXPECT_NE(rejection({{"filePath", (temp_.path() / "missing.enc").string()}, {"password", "pw"}}).find("Failed to open encrypted file: "),
            std::string::npos);

  // Repeated first lines are all skipped.
  write_file(bad, "PELIO-ENC-V1\n" + good);
  auto decrypted = decrypt_diagnostic_file(bad, "pw", temp_.path() / "out.zip");
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_EQ(read_file(*decrypted), read_file(zip));
}

// A page names the file: a device, a pipe or a folder would be read forever or not at all, and a
// file beyond the cap would be held whole in memory. Each is refused before it is read, and the
// client keeps answering.
TEST_F(Encryption, SpecialAndHugeFilesAreRefusedBeforeReading) {
  const fs::path fifo = temp_.path() / "pipe.enc";
  // An ordinary open of a pipe for reading waits for a writer, and none comes here, so a check
  // made too late would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = temp_.path() / "huge.enc";
  write_file(huge, "PELIO-ENC-V1\n");
  // One byte over the limit: 268435457 against the 268435456 in the expected message.
  fs::resize_file(huge, diagnostic_archive_read_limit + 1);  // sparse: no disk space taken
  const fs::path link_to_device = temp_.path() / "zero.enc";
  // The link is judged by what it points to, while the message names the link.
  fs::create_symlink("/dev/zero", link_to_device);
  struct Case {
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {"/dev/zero", "Failed to open encrypted file: Not a regular file: /dev/zero"},
      {link_to_device, "Failed to open encrypted file: Not a regular file: " + link_to_device.string()},
      {fifo, "Failed to open encrypted file: Not a regular file: " + fifo.string()},
      {temp_.path(), "Failed to open encrypted file: Not a regular file: " + temp_.path().string()},
      {huge, "Failed to open encrypted file: File too large (more than 268435456 bytes): " + huge.string()},
  };
  for (const auto& c : cases) {
    EXPECT_NE(rejection({{"filePath", c.path.string()}, {"password", "pw"}}).find(c.expected), std::string::npos)
        << c.path;
  }
  auto version = call("get_version", Json::object());
  EXPECT_TRUE(version.ok) << version.text;
}

TEST_F(Encryption, EncryptDoesNotReplaceAnExistingFile) {
  const fs::path zip = plain_archive();
  const fs::path enc = temp_.path() / "taken.enc";
  write_file(enc, "keep");
  auto result = encrypt_diagnostic_file(zip, enc, "pw");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Failed to create output file: "), std::string::npos) << result.error();
  EXPECT_EQ(read_file(enc), "keep");
}

struct RedactCase {
  std::string input;
  std::string expected;
};

// The keys token, auth_data, password, api_key and secret are removed at the top level and by
// exact spelling, so alpha.token and Token stay. In a subscriptions array an object's url is
// replaced, even a null one, and none is added where it is missing. Parsed input comes back with
// sorted keys and an indent of two spaces; text that is not JSON comes back as it was.
TEST(Redaction, RemovesSecretsAndSubscriptionUrls) {
  const RedactCase cases[] = {
      {R"({"token":"t1","auth_data":{"a":1},"password":"p","api_key":"k","secret":"s","zeta":1,"alpha":{"token":"nested"},
          "subscriptions":[{"url":"https://sub.example/abc?token=x","name":"n"},{"name":"no url"},"plain",{"url":null}]})",
       "{\n  \"alpha\": {\n    \"token\": \"nested\"\n  },\n  \"subscriptions\": [\n    {\n      \"name\": \"n\",\n"
       "      \"url\": \"[REDACTED]\"\n    },\n    {\n      \"name\": \"no url\"\n    },\n    \"plain\",\n    {\n"
       "      \"url\": \"[REDACTED]\"\n    }\n  ],\n  \"zeta\": 1\n}"},
      {R"({"Token":"kept","subscriptions":{"url":"kept"}})",
       "{\n  \"Token\": \"kept\",\n  \"subscriptions\": {\n    \"url\": \"kept\"\n  }\n}"},
      {"[1, {\"token\": 2}]", "[\n  1,\n  {\n    \"token\": 2\n  }\n]"},
      {"not json {", "not json {"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_fields(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pelio
