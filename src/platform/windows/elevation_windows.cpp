// Elevation on Windows: the process token says how privileged the client is; another program
// runs elevated through the shell's "runas" verb, behind the system's elevation prompt.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

using win::UniqueHandle;

class RunasElevation final : public Elevation {
 public:
  std::expected<PrivilegeLevel, std::string> privilege_level() override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &raw)) {
      return std::unexpected("Failed to get process token: " + win::system_error_text(::GetLastError()));
    }
    UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
      return std::unexpected("Failed to get privilege level: " + win::system_error_text(::GetLastError()));
    }
    if (elevation.TokenIsElevated != 0) return PrivilegeLevel::Elevated;
    // Without a separate elevation (no split token, as with the prompt switched off): an
    // administrator whose token runs at high integrity.
    if (is_high_integrity_admin(token.get())) return PrivilegeLevel::HighIntegrityAdmin;
    return PrivilegeLevel::NotPrivileged;
  }

  ElevatedRunResult run_elevated(const ElevatedRunRequest& request) override {
    std::wstring parameters;
    for (const auto& arg : request.args) {
      if (!parameters.empty()) parameters += L' ';
      parameters += win::quote_argument(win::widen(arg));
    }
    const std::wstring program = win::widen(request.program);
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = request.hidden ? SW_HIDE : SW_SHOWNORMAL;
    const BOOL ok = ::ShellExecuteExW(&info);
    const DWORD error = ok ? 0 : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (!ok || info.hProcess == nullptr) {
      // The user said no to the prompt.
      if (error == ERROR_CANCELLED) return {ElevatedRunResult::Outcome::Refused, no_exit_code};
      return {};
    }
    UniqueHandle process(info.hProcess);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = no_exit_code;
    if (!::GetExitCodeProcess(process.get(), &code)) code = no_exit_code;
    return {ElevatedRunResult::Outcome::Exited, code};
  }

 private:
  static bool is_high_integrity_admin(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) return false;
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) return false;
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    const DWORD count = *::GetSidSubAuthorityCount(label->Label.Sid);
    const DWORD level = *::GetSidSubAuthority(label->Label.Sid, count - 1);
    if (level < SECURITY_MANDATORY_HIGH_RID) return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &administrators)) {
      return false;
    }
    BOOL member = FALSE;
    const bool checked = ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    return checked && member;
  }
};

}  // namespace

std::string_view system_name() { return "Windows"; }
std::string_view service_tool_name() { return "sc"; }
std::string_view elevation_tool_name() { return "runas"; }

std::unique_ptr<Elevation> make_system_elevation() { return std::make_unique<RunasElevation>(); }

namespace {

// A program of the system's own folder, by its full path. The folder comes from the system, never
// from an environment variable the user sets: a bare name would be looked for in the current
// folder, the user's own App Paths and the search path, any of which could put another program
// behind the elevation prompt. Empty when the folder cannot be had (the run then fails).
std::string system_program(std::wstring_view name) {
  const UINT size = ::GetSystemDirectoryW(nullptr, 0);
  if (size == 0) return {};
  std::wstring folder(size, L'\0');
  const UINT written = ::GetSystemDirectoryW(folder.data(), size);
  if (written == 0 || written >= size) return {};
  folder.resize(written);
  return win::narrow(folder + L"\\" + std::wstring(name));
}

}  // namespace

// The system's service tool behind the system's command interpreter, as the client runs it
// elevated.
ElevatedRunRequest service_control_request(std::string_view verb, std::string_view service_name) {
  return {system_program(L"cmd.exe"), {"/c", system_program(L"sc.exe"), std::string(verb), std::string(service_name)}, true};
}

// echo is a command of the interpreter, not a program the shell could start on its own.
ElevatedRunRequest echo_request() { return {system_program(L"cmd.exe"), {"/c", "echo", "elevated"}, true}; }

}  // namespace pelio::platform
