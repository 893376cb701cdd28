/*
 * Checks how the subscription file is saved, loaded, removed and turned from an encrypted form
 * into plain text. The tests put content on disk directly or through save_subscription_file, then
 * compare the returned value or error, the bytes left on disk and, in some, the log.
 * legacy_file_for encrypts with OpenSSL itself, so decryption is tested against input that the
 * code under test did not produce. Paths depend on the global application handle, which the
 * fixture sets before each test body and clears afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "auth/encrypted_storage.h"
#include "state/local_state_fixture.h"
#include "utils/debug_text.h"

namespace pelio {
namespace {

using test::read_bytes;
using test::write_bytes;

// The name holds multi-byte UTF-8, so a round trip also covers non-ASCII text. The password is the
// marker that the log checks search for; change it there too, or they pass without proving
// anything.
constexpr std::string_view subscription_text =
    "proxies:\n  - name: \"节点 A\"\n    type: ss\n    server: 127.0.0.1\n    port: 8388\n    password: node-secret\n";

// An old-form file as the earlier client wrote it: header, AES-256-GCM ciphertext, 16-byte tag,
// with the build's header, key and nonce.
std::string legacy_file_for(std::string_view plain) {
  const std::string key = build_settings::subscription_key.assemble();
  const std::string nonce = hex_decode(build_settings::subscription_nonce).value();
  // The pointer is valid only while the string lives, so pass named strings, not temporaries.
  const auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Initialised in two steps: the cipher first, then key and nonce, because the nonce length has
  // to be set in between.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)), 1);
  // GCM output is as long as its input; the 16 extra bytes are only headroom, cut off by the
  // resize below.
  std::string cipher(plain.size() + 16, '\0');
  int n = 0;
  int total = 0;
  const std::string input(plain);
  if (!input.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n, u(input),
                                static_cast<int>(input.size())),
              1);
    total = n;
  }
  // Adds no bytes in GCM but completes the tag, which can be read only after this call.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &n), 1);
  total += n;
  cipher.resize(static_cast<std::size_t>(total));
  std::string tag(16, '\0');
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  return build_settings::subscription_header.assemble() + cipher + tag;
}

class SubscriptionFileTest : public test::LocalStateTest {};

TEST_F(SubscriptionFileTest, WithoutAFileThereIsNoSubscriptionAndNothingToRemove) {
  EXPECT_EQ(subscription_file_path(), subscription_file());
  auto loaded = load_subscription_file();
  ASSERT_TRUE(loaded);
  // A missing file is a success holding no value, not an error.
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_FALSE(subscription_file_exists());
  EXPECT_TRUE(remove_subscription_file());
  const auto events = logs.events();
  // One event for all the calls above: only the load logs, while the path, existence and removal
  // calls stay silent.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Debug);
  EXPECT_EQ(events[0].target, "pelio_lib::auth::encrypted_storage");
  EXPECT_EQ(events[0].message, "Loading subscription from: " + path_debug_text(subscription_file()));
}

TEST_F(SubscriptionFileTest, SaveLoadAndRemoveInTheDataFolderOwnerOnly) {
  // The second save must replace the first content entirely, which the exact byte comparison
  // proves.
  ASSERT_TRUE(save_subscription_file("old"));
  ASSERT_TRUE(save_subscription_file(subscription_text));
  EXPECT_TRUE(subscription_file_exists());
  EXPECT_EQ(read_bytes(subscription_file()), subscription_text);
  EXPECT_EQ(test::mode_of(subscription_file()), 0600u);
  EXPECT_EQ(test::mode_of(data_dir()), 0700u);
  EXPECT_EQ(load_subscription_file().value(), std::optional<std::string>(subscription_text));
  ASSERT_TRUE(remove_subscription_file());
  EXPECT_FALSE(subscription_file_exists());
  EXPECT_FALSE(logs.contains("node-secret"));
}

TEST_F(SubscriptionFileTest, ShortAndEmptyFilesAreSubscriptionsInThePlainForm) {
  const std::string header = build_settings::subscription_header.assemble();
  // Three header bytes are one too few to mark the encrypted form. The empty file must give an
  // empty string, unlike a missing file, which gives no value.
  for (const std::string& content : {std::string(), std::string("a"), std::string("\xC3\xA9"), header.substr(0, 3)}) {
    write_bytes(subscription_file(), content);
    EXPECT_EQ(load_subscription_file().value(), std::optional<std::string>(content));
  }
}

TEST_F(SubscriptionFileTest, TextThatIsNotUtf8IsRefusedAndLeftAsItIs) {
  const std::string content = "proxies: \xff\n";
  write_bytes(subscription_file(), content);
  auto loaded = load_subscription_file();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), "E3003");
  // "proxies: " fills indexes 0 to 8, so the bad byte is at 9.
  EXPECT_EQ(loaded.error().message_text(), "订阅内容编码错误: invalid utf-8 sequence of 1 bytes from index 9");
  EXPECT_EQ(read_bytes(subscription_file()), content);
}

TEST_F(SubscriptionFileTest, AnOldEncryptedFileIsConvertedInPlaceToPlainText) {
  write_bytes(subscription_file(), legacy_file_for(subscription_text));
  EXPECT_EQ(load_subscription_file().value(), std::optional<std::string>(subscription_text));
  EXPECT_EQ(read_bytes(subscription_file()), subscription_text);
  EXPECT_EQ(test::mode_of(subscription_file()), 0600u);
  EXPECT_EQ(logs.count(LogLevel::Debug, "Converting encrypted subscription to plaintext"), 1u);

  // The second load takes the plain path and gives the same text.
  EXPECT_EQ(load_subscription_file().value(), std::optional<std::string>(subscription_text));
  // Still one: the count covers both loads, so the second converted nothing.
  EXPECT_EQ(logs.count(LogLevel::Debug, "Converting encrypted subscription to plaintext"), 1u);
  EXPECT_FALSE(logs.contains("node-secret"));
}

TEST_F(SubscriptionFileTest, OldFilesThatDoNotDecryptFailAndStayAsTheyAre) {
  const std::string good = legacy_file_for(subscription_text);
  const std::string header = good.substr(0, 4);
  // No tag at all, a tag one byte short, and a full-length but wrong tag over empty ciphertext.
  std::vector<std::string> damaged = {header, header + std::string(15, 'x'), header + "0123456789abcdef"};
  // Starts after the four header bytes, since a changed header would no longer mark the file as
  // encrypted. Steps of 7 are shorter than the 16-byte tag, so flips hit both ciphertext and tag.
  for (std::size_t at = 4; at < good.size(); at += 7) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    damaged.push_back(flipped);
  }
  for (const auto& content : damaged) {
    write_bytes(subscription_file(), content);
    auto loaded = load_subscription_file();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), "E3003");
    EXPECT_EQ(loaded.error().message_text().rfind("解密失败: ", 0), 0u) << loaded.error().message_text();
    EXPECT_EQ(read_bytes(subscription_file()), content);
  }

  // Decrypts correctly but is not UTF-8, so the text check must come before the file is rewritten.
  const std::string not_text = legacy_file_for("\xfe\xff");
  write_bytes(subscription_file(), not_text);
  auto loaded = load_subscription_file();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message_text(), "订阅内容编码错误: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(read_bytes(subscription_file()), not_text);
}

TEST_F(SubscriptionFileTest, AConversionThatCannotWriteReturnsNoTextAndKeepsTheOldForm) {
  const std::string legacy = legacy_file_for(subscription_text);
  write_bytes(subscription_file(), legacy);
  // Set only after the old file is written, which is itself longer than 16 bytes. Reading is not
  // limited, so the load gets as far as writing the plain text and fails there.
  test::ScopedFileSizeLimit limit(16);
  auto loaded = load_subscription_file();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), "E3003");
  EXPECT_EQ(loaded.error().message_text(), "转换订阅文件失败: File too large (os error 27)");
  EXPECT_EQ(read_bytes(subscription_file()), legacy);
}

TEST_F(SubscriptionFileTest, FileSystemFailuresCarryTheirTexts) {
  // A non-empty folder at the file's path makes reading and removing fail even for root.
  std::filesystem::create_directories(subscription_file() / "inside");
  auto loaded = load_subscription_file();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message_text(), "读取订阅失败: Is a directory (os error 21)");
  EXPECT_TRUE(subscription_file_exists());
  auto removed = remove_subscription_file();
  ASSERT_FALSE(removed);
  // Removing the subscription file never removes a folder standing in its place.
  EXPECT_EQ(removed.error().message_text(), "删除订阅失败: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(subscription_file() / "inside"));

  std::filesystem::remove_all(data_dir());
  // With a file in place of the data folder, saving fails at creating the folder; below, the
  // folder can be created and the failure moves to writing the file. The differing prefixes tell
  // the two steps apart.
  write_bytes(data_dir(), "a file where the data folder belongs");
  auto saved = save_subscription_file("x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message_text().rfind("创建目录失败: ", 0), 0u) << saved.error().message_text();

  std::filesystem::remove(data_dir());
  std::filesystem::create_directories(subscription_file() / "inside");
  saved = save_subscription_file("x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message_text().rfind("保存订阅失败: ", 0), 0u) << saved.error().message_text();
}

TEST_F(SubscriptionFileTest, BeforeTheApplicationHandleThePathIsTheProductFolder) {
  // Undoes the fixture's set-up, so the path can no longer come from the application identifier.
  set_global_app_handle(nullptr);
  EXPECT_EQ(subscription_file_path(), home.data_home() / "Pelio" / "sub.yaml");
  ASSERT_TRUE(save_subscription_file("x"));
  EXPECT_EQ(read_bytes(home.data_home() / "Pelio" / "sub.yaml"), "x");
  EXPECT_EQ(test::mode_of(home.data_home() / "Pelio"), 0700u);
}

}  // namespace
}  // namespace pelio
