/*
 * Describes the system the program runs on: uname and gethostname answer at run time, while the
 * architecture is fixed when the program is built. A failed call yields a fixed text, not an
 * error.
 */
#include "platform/os_info.h"

namespace pelio::platform {

std::optional<std::uint32_t> windows_build_number() { return std::nullopt; }

std::string_view platform_name() { return "linux"; }

}  // namespace pelio::platform

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace pelio::platform {

std::string os_version_text() {
  struct utsname name {};
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release;
}

// The build's target, not the kernel's: a 32-bit x86 build on a 64-bit kernel gives "x86".
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the text is always terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "unknown";
  return buffer;
}

}  // namespace pelio::platform

namespace pelio::platform {

OsFacts os_facts() {
  struct utsname name {};
  const std::string release = ::uname(&name) == 0 ? std::string(name.release) : std::string("unknown");
  return {"\n", "linux", "linux", "unix", release, std::string(build_arch()), ""};
}

}  // namespace pelio::platform
