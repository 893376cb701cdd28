#pragma once
// Sign-in, registration, e-mail codes, password reset and the session: what the account
// commands do, in text-form failures as the pages receive them. Passwords, tokens, auth_data
// and e-mail codes never reach a log line; e-mail addresses do.

#include <optional>
#include <string>

#include "api/user_info.h"
#include "utils/app_error.h"

namespace pelio {

TextResult<UserInfo> login(const std::string& email, const std::string& password);
TextResult<UserInfo> register_account(const std::string& email, const std::string& password,
                                      const std::string& email_code, const std::optional<std::string>& invite_code);
TextResult<void> send_email_verify(const std::string& email);
TextResult<void> reset_password(const std::string& email, const std::string& password, const std::string& email_code);

bool has_credentials();
// Whether the panel still accepts the saved session; never ends it, emits nothing.
bool check_session();
// Local only: the refresh stops, the cache empties, the session generation moves on and the
// credentials are deleted.
TextResult<void> logout();

}  // namespace pelio
