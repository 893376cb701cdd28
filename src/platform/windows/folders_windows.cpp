/*
 * Finds the current user's data folders and the running program's folder, and shows a folder in
 * Explorer. Both user folders come from one shell query that turns failure into an empty optional.
 * Opening a folder reports only whether the process started, not what Explorer did with it.
 */
#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/file_access.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {

namespace {
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The buffer is the caller's to free even after a failure, and CoTaskMemFree accepts null.
  if (FAILED(hr) || raw == nullptr) {
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path folder(raw);
  CoTaskMemFree(raw);
  return folder;
}
}  // namespace

std::optional<std::filesystem::path> user_data_folder() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> user_local_data_folder() { return known_folder(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> executable_folder() {
  auto path = current_executable_path();
  if (!path) return std::nullopt;
  return path->parent_path();
}

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
  // explorer with the folder as its one argument.
  std::wstring command = win::command_line(L"explorer", {folder.wstring()});
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to its command line, hence the mutable string.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return std::unexpected(win::system_error_text(GetLastError()));
  }
  // Closing these handles leaves Explorer running; kept open, they would leak on each call.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace pelio::platform
