#pragma once
// Accounts on Windows as the shared code sees them. The helper service compares accounts by
// number, the way Linux names them by user id; Windows names them by security identifiers
// (SIDs). Each SID met in this process gets one number for the life of the process:
//  - 0 for the accounts that hold the system's full rights (LocalSystem, the Administrators
//    group, TrustedInstaller), which take root's part;
//  - otherwise the next free number from HumanUidRange{}.min upward, so two numbers are equal
//    exactly when the SIDs are.
// Who may reach the service at all is decided by the pipe's security descriptor, so every other
// account counts as a person.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelio::platform::win {

std::uint32_t account_id(PSID sid);

// LocalSystem, Administrators, TrustedInstaller.
bool is_privileged_account(PSID sid);

// A privileged account or the account this process runs as: nobody here has fewer rights than
// the process itself.
bool holds_own_rights(PSID sid);

// The account this process runs as: the user of its token, or the owner the token gives what the
// process makes (for an elevated process of an administrator the Administrators group, which
// owns the files that process writes).
bool is_own_account(PSID sid);

// The SID in its text form ("S-1-5-18"); empty when it cannot be converted.
std::string sid_text(PSID sid);

// The user SID of the process `pid`, in text form; nothing when its token cannot be read.
std::optional<std::string> process_user_sid(DWORD pid);

// account_id of a SID given in text form; nothing when the text is not a SID.
std::optional<std::uint32_t> account_id_of_text(const std::string& sid);

}  // namespace pelio::platform::win
