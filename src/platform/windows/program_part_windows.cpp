#include "platform/program_part.h"

#include <windows.h>

namespace pelio::platform {

std::string program_part_file_name(std::string_view name) { return std::string(name) + ".dll"; }

std::expected<void*, std::string> load_program_part(const std::filesystem::path& path, const char* entry) {
  // Only the named file: no search of the current folder or PATH for it or its libraries
  // beyond the system's safe list and the part's own folder.
  HMODULE part = ::LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (part == nullptr) {
    return std::unexpected("cannot load " + path.string() + " (error " + std::to_string(::GetLastError()) + ")");
  }
  FARPROC address = ::GetProcAddress(part, entry);
  if (address == nullptr) return std::unexpected(path.string() + " has no " + std::string(entry));
  return reinterpret_cast<void*>(address);
}

}  // namespace pelio::platform
