#include "platform/linux/systemd_unit.h"

#include <cstdio>

namespace pelio::platform {

std::string systemd_quote_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string systemd_unit_text(const ServiceDefinition& definition, std::string_view description,
                              const std::filesystem::path& socket_folder, const std::filesystem::path& log_folder) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(description) + "\n";
  text += "\n[Service]\n";
  // Readiness comes from the service itself once its socket is served.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + systemd_quote_path(definition.executable) + "\n";
  // SIGTERM to the service only: it ends its socket server first and then the core it started;
  // whatever is left after that is killed.
  text += "KillMode=mixed\n";
  text += "KillSignal=SIGTERM\n";
  text += "TimeoutStartSec=10\n";
  text += "TimeoutStopSec=10\n";
  text += "RuntimeDirectory=" + socket_folder.filename().string() + "\n";
  text += "RuntimeDirectoryMode=0755\n";
  // The log holds what the core prints for the account that started it: root's alone.
  text += "LogsDirectory=" + log_folder.filename().string() + "\n";
  text += "LogsDirectoryMode=0700\n";
  return text;
}

}  // namespace pelio::platform
