// pelio-oss-seal: prints the pelio_setting() lines of a settings file for backend discovery.
//
//   pelio-oss-seal --links URL[,URL...] --user-agent TEXT --probe-path PATH --guest-path PATH
//                  [--key HEX] [--mask HEX]
//
// The links are sealed with AES-256-GCM under the key (32 random bytes unless given) and a
// fresh random 12-byte nonce; the Base64 text, the key and the three panel texts are stored
// XOR-ed with the mask (32 random bytes unless given). Every run gives a new nonce, so two
// builds never share a ciphertext.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "api/oss.h"
#include "utils/bytes.h"

namespace {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    std::fprintf(stderr, "pelio-oss-seal: no random bytes available\n");
    std::exit(1);
  }
  return bytes;
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

int usage() {
  std::fprintf(stderr,
               "usage: pelio-oss-seal --links URL[,URL...] --user-agent TEXT --probe-path PATH --guest-path PATH "
               "[--key HEX] [--mask HEX]\n");
  return 2;
}

std::string fixed_hex(const std::string& hex, std::size_t bytes, const char* what) {
  auto decoded = pelio::hex_decode(hex);
  if (!decoded || decoded->size() != bytes) {
    std::fprintf(stderr, "pelio-oss-seal: %s must be %zu bytes as hex\n", what, bytes);
    std::exit(2);
  }
  return *decoded;
}

}  // namespace

int main(int argc, char** argv) {
  std::string links, user_agent, probe, guest, key, mask;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--links") links = value;
    else if (flag == "--user-agent") user_agent = value;
    else if (flag == "--probe-path") probe = value;
    else if (flag == "--guest-path") guest = value;
    else if (flag == "--key") key = fixed_hex(value, 32, "--key");
    else if (flag == "--mask") mask = fixed_hex(value, 32, "--mask");
    else return usage();
  }
  if (argc % 2 == 0 || links.empty() || user_agent.size() != 11 || probe.size() != 18 || guest.size() != 18) {
    std::fprintf(stderr, "pelio-oss-seal: the user agent has 11 characters, each path 18\n");
    return usage();
  }
  if (key.empty()) key = random_bytes(32);
  if (mask.empty()) mask = random_bytes(32);
  const std::string nonce = random_bytes(12);
  auto sealed = pelio::seal_oss_links(split(links), key, nonce);
  if (!sealed) {
    std::fprintf(stderr, "pelio-oss-seal: %s\n", sealed.error().c_str());
    return 1;
  }
  const auto masked = [&](std::string_view text) { return pelio::hex_encode(pelio::xor_with_key(text, mask)); };
  std::printf("pelio_setting(hidden_settings_mask \"%s\")\n", pelio::hex_encode(mask).c_str());
  std::printf("pelio_setting(oss_links_sealed \"%s\")\n", masked(*sealed).c_str());
  std::printf("pelio_setting(oss_links_key \"%s\")\n", masked(key).c_str());
  std::printf("pelio_setting(oss_links_nonce \"%s\")\n", pelio::hex_encode(nonce).c_str());
  std::printf("pelio_setting(panel_user_agent \"%s\")\n", masked(user_agent).c_str());
  std::printf("pelio_setting(probe_path \"%s\")\n", masked(probe).c_str());
  std::printf("pelio_setting(guest_config_path \"%s\")\n", masked(guest).c_str());
  return 0;
}
