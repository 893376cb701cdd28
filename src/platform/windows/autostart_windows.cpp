// The Run value: "Pelio" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, read by the
// shell at log-on. It is written, deleted and looked up with the system's reg.exe, so the value
// looks exactly as if a user had made it with the same tool.

#include "platform/autostart.h"

#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

constexpr const char* run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* value_name = "Pelio";

}  // namespace

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& args) {
  // The program's path is always quoted, whatever it contains; the arguments follow as they are.
  std::string data = "\"" + win::narrow(executable.native()) + "\"";
  for (const auto& arg : args) data += " " + arg;
  const auto run = run_program("reg", {"add", run_key, "/v", value_name, "/t", "REG_SZ", "/d", data, "/f"});
  if (!run) return std::unexpected("cannot start reg: " + run.error().message());
  if (run->exit_code != 0) return std::unexpected("reg add exited with code " + std::to_string(run->exit_code));
  return {};
}

void remove_autostart_entry() {
  // A value that is not there is fine: neither the start nor the exit code is looked at.
  (void)run_program("reg", {"delete", run_key, "/v", value_name, "/f"});
}

std::expected<bool, std::string> autostart_entry_exists() {
  const auto run = run_program("reg", {"query", run_key, "/v", value_name});
  if (!run) return std::unexpected("cannot start reg: " + run.error().message());
  return run->exit_code == 0;
}

}  // namespace pelio::platform
