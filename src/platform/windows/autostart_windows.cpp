// The Run value: "Pelio" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, read by the
// shell at log-on. It is written, deleted and looked up with the system's reg.exe, so the value
// looks exactly as if a user had made it with the same tool.

#include "platform/autostart.h"

#include <mutex>

#include "platform/process.h"
#include "platform/windows/registry_tool.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

constexpr const char* run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* value_name = "Pelio";

std::mutex tool_lock;
win::RegistryTool tool;

auto run_reg(std::vector<std::string> args) {
  win::RegistryTool current;
  {
    std::lock_guard lock(tool_lock);
    current = tool;
  }
  current.leading_args.insert(current.leading_args.end(), args.begin(), args.end());
  return run_program(current.program, current.leading_args);
}

}  // namespace

void win::set_registry_tool(RegistryTool replacement) {
  std::lock_guard lock(tool_lock);
  tool = std::move(replacement);
}

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& args) {
  // The program's path is always quoted, whatever it contains; the arguments follow as they are.
  std::string data = "\"" + win::narrow(executable.native()) + "\"";
  for (const auto& arg : args) data += " " + arg;
  const auto run = run_reg({"add", run_key, "/v", value_name, "/t", "REG_SZ", "/d", data, "/f"});
  if (!run) return std::unexpected("Failed to set registry: " + run.error().message());
  if (run->exit_code != 0) return std::unexpected("Failed to add auto start registry entry");
  return {};
}

std::expected<void, std::string> remove_autostart_entry() {
  // reg.exe fails alike for a value that is not there and for one it may not delete: a value
  // that is not there is fine, so it is looked up first.
  const auto present = autostart_entry_enabled();
  if (present && !*present) return {};
  const auto run = run_reg({"delete", run_key, "/v", value_name, "/f"});
  if (!run) return std::unexpected("Failed to remove auto start registry entry: " + run.error().message());
  if (run->exit_code != 0) return std::unexpected("Failed to remove auto start registry entry");
  return {};
}

std::expected<bool, std::string> autostart_entry_enabled() {
  const auto run = run_reg({"query", run_key, "/v", value_name});
  if (!run) return std::unexpected("Failed to query registry: " + run.error().message());
  return run->exit_code == 0;
}

}  // namespace pelio::platform
