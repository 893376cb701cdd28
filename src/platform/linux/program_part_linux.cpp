#include "platform/program_part.h"

#include <dlfcn.h>

namespace pelio::platform {

std::string program_part_file_name(std::string_view name) { return std::string(name) + ".so"; }

std::expected<void*, std::string> load_program_part(const std::filesystem::path& path, const char* entry) {
  // Local: the part's own names stay out of the search scope of libraries loaded later. The
  // part resolves the program's names it uses against the program itself.
  void* part = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (part == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason) : "cannot load " + path.string());
  }
  ::dlerror();
  void* address = ::dlsym(part, entry);
  if (address == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason)
                                             : path.string() + " has no " + std::string(entry));
  }
  return address;
}

}  // namespace pelio::platform
