#pragma once
// The settings of the build that backend discovery keeps out of plain sight in the executable:
// each is stored XOR-ed with the build's mask and unmasked here when it is used.

#include <string>

namespace pelio {

// The sealed object-storage link list (standard Base64 text), its 32-byte key, its 12-byte nonce.
std::string hidden_oss_links_sealed();
std::string hidden_oss_links_key();
std::string hidden_oss_links_nonce();

// The User-Agent of every client that talks to the account panel (11 characters).
std::string panel_user_agent();
// The path appended after the API path to test an API base (18 characters).
std::string probe_path();
// The path appended after the API path to reach the panel's guest configuration (18 characters).
std::string guest_config_path();

bool build_settings_is_test_profile();

}  // namespace pelio
