#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

namespace pelio::platform {

namespace {
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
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
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

namespace {
std::string system_message(DWORD code) {
  LPSTR text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = n && text ? std::string(text, n) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
  return message;
}
}  // namespace

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
  // explorer with the folder as its one argument; quoted so that spaces stay inside it.
  std::wstring command = L"explorer \"" + folder.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return std::unexpected(system_message(GetLastError()));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace pelio::platform
