#include "platform/linux/autostart_entry.h"

namespace pelio::platform {
namespace {

std::string quoted_argument(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The string-value escapes of a desktop entry, applied after the Exec quoting.
std::string string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_exec_line(std::string_view program, const std::vector<std::string>& args) {
  std::string command = quoted_argument(program);
  for (const std::string& arg : args) command += " " + quoted_argument(arg);
  return "Exec=" + string_value(command);
}

std::string autostart_desktop_entry(std::string_view program, const std::vector<std::string>& args) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pelio\n" +
         desktop_exec_line(program, args) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace pelio::platform
