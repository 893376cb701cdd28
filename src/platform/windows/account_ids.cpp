/*
 * Turns SIDs into text and does its comparing and numbering on that text. Numbers come from one
 * table for the whole process, guarded by its own mutex, while the process's own user and owner
 * SIDs are read from its token once and then kept.
 */
#include "platform/windows/account_ids.h"

#include <sddl.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/accounts.h"
#include "platform/windows/win_util.h"

namespace pelio::platform::win {
namespace {

// Compared character by character, so an entry must be spelled as ConvertSidToStringSidW writes
// it.
constexpr const char* privileged_sids[] = {
    "S-1-5-18",      // LocalSystem
    "S-1-5-32-544",  // the built-in Administrators group
    "S-1-5-80-956008885-3425084049-2330116264-1862223416-1872421862",  // TrustedInstaller
};

struct Table {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> ids;
  std::uint32_t next = HumanUidRange{}.min;
};

Table& table() {
  static Table instance;
  return instance;
}

bool is_privileged_text(const std::string& text) {
  for (const char* sid : privileged_sids) {
    if (text == sid) return true;
  }
  return false;
}

std::uint32_t id_of_text(const std::string& text) {
  // Privileged SIDs leave before the table is touched, so they use up no number.
  if (is_privileged_text(text)) return 0;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // An SID already in the table keeps its number and `next` stays put: the first SID gets min, a
  // second min + 1, and the first one met again still min.
  const auto [it, added] = t.ids.try_emplace(text, t.next);
  // Past the range's end an account no longer counts as a person; it gets no number that
  // another SID has.
  if (added) t.next = t.next < HumanUidRange{}.max ? t.next + 1 : UINT32_MAX;
  return it->second;
}

// The SID of the token's user (TokenUser) or of the owner it gives new objects (TokenOwner).
std::optional<std::string> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  // The first call has no buffer and serves only to learn the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) return std::nullopt;
  // The SID lies inside `buffer`, so it is turned into text before the buffer goes.
  const PSID sid = kind == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner
                                      : reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const std::string text = sid_text(sid);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> token_user_sid(HANDLE token) { return token_sid(token, TokenUser); }

std::string own_token_sid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  UniqueHandle owned(token);
  return token_sid(token, kind).value_or(std::string());
}

const std::string& own_user_sid() {
  static const std::string sid = own_token_sid(TokenUser);
  return sid;
}

const std::string& own_owner_sid() {
  static const std::string sid = own_token_sid(TokenOwner);
  return sid;
}

}  // namespace

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

std::uint32_t account_id(PSID sid) { return id_of_text(sid_text(sid)); }

std::optional<std::uint32_t> account_id_of_text(const std::string& sid) {
  PSID parsed = nullptr;
  // Parsing first brings other spellings to the one form the table uses: "BA" becomes S-1-5-32-544
  // and so gives 0.
  if (!::ConvertStringSidToSidW(widen(sid).c_str(), &parsed)) return std::nullopt;
  const std::uint32_t id = account_id(parsed);
  ::LocalFree(parsed);
  return id;
}

bool is_privileged_account(PSID sid) { return is_privileged_text(sid_text(sid)); }

bool holds_own_rights(PSID sid) {
  const std::string text = sid_text(sid);
  // An SID that cannot be converted and an own SID that could not be read are both empty text;
  // without the empty check the two would match.
  return is_privileged_text(text) || (!text.empty() && text == own_user_sid());
}

bool is_own_account(PSID sid) {
  const std::string text = sid_text(sid);
  return !text.empty() && (text == own_user_sid() || text == own_owner_sid());
}

std::optional<std::string> process_user_sid(DWORD pid) {
  // The limited query right is enough to open the token, and Windows grants it for more processes
  // than the full one.
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
  UniqueHandle owned(token);
  return token_user_sid(token);
}

}  // namespace pelio::platform::win
