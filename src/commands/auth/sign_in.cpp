// Sign-in, registration, e-mail verification codes and password reset.

#include "api/account.h"
#include "commands/auth/connection_end.h"
#include "commands/command_support.h"
#include "lib/command.h"

namespace pelio {
namespace {

// A new session never inherits the connection of an earlier one (a sign-out whose disconnect
// failed, a sign-in without a sign-out): its core, its runtime configuration and its subscription
// go before the new account's are fetched, so nothing reads or steers a core made for another.
CommandResult login_command(const CommandCall& call) {
  auto info = login(text_arg(call, "email"), text_arg(call, "password"));
  if (!info) return reject_text(info.error());
  (void)end_session_connection(call.state);
  return user_info_json(*info);
}

CommandResult register_command(const CommandCall& call) {
  auto info = register_account(text_arg(call, "email"), text_arg(call, "password"), text_arg(call, "emailCode"),
                               optional_arg<std::string>(call, "inviteCode"));
  if (!info) return reject_text(info.error());
  (void)end_session_connection(call.state);
  return user_info_json(*info);
}

CommandResult send_email_verify_command(const CommandCall& call) {
  if (auto sent = send_email_verify(text_arg(call, "email")); !sent) return reject_text(sent.error());
  return Json(nullptr);
}

CommandResult reset_password_command(const CommandCall& call) {
  auto reset = reset_password(text_arg(call, "email"), text_arg(call, "password"), text_arg(call, "emailCode"));
  if (!reset) return reject_text(reset.error());
  return Json(nullptr);
}

constexpr ArgSpec login_args[] = {{"email", ArgType::String}, {"password", ArgType::String}};
constexpr ArgSpec register_args[] = {{"email", ArgType::String},
                                     {"password", ArgType::String},
                                     {"emailCode", ArgType::String},
                                     {"inviteCode", ArgType::String, true}};
constexpr ArgSpec email_args[] = {{"email", ArgType::String}};
constexpr ArgSpec reset_args[] = {{"email", ArgType::String}, {"password", ArgType::String}, {"emailCode", ArgType::String}};

constexpr CommandEntry entries[] = {
    {"login", login_command, login_args},
    {"register", register_command, register_args},
    {"send_email_verify", send_email_verify_command, email_args},
    {"reset_password", reset_password_command, reset_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(auth_sign_in){pelio::entries};
