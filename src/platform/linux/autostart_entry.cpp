/*
 * Writes the text of an autostart entry and reads the on/off flags back out of one. Writing
 * applies two escape layers in a fixed order: first the quoting of each argument, then the string
 * escapes over the whole command. Reading undoes neither, because it looks only at flag keys and
 * skips values that are not flags.
 */
#include "platform/linux/autostart_entry.h"

namespace pelio::platform {
namespace {

std::string quoted_argument(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) {
    // The backslash added here is doubled later by string_value, so $ becomes \$ and stands as \\$
    // in the file.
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

// Also drops a trailing carriage return, so lines ended by CRLF still match. The result is a view
// into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool autostart_entry_disabled(std::string_view text) {
  bool in_entry_group = false;
  bool hidden = false;
  bool enabled = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a newline takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Another group's header ends the entry group, so a Hidden key further down in that group does
    // not count.
    if (line.front() == '[') {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_entry_group || equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    const bool is_true = value == "true" || value == "1";
    const bool is_false = value == "false" || value == "0";
    if (!is_true && !is_false) continue;  // not a flag: the desktop takes the default
    if (key == "Hidden") hidden = is_true;
    if (key == "X-GNOME-Autostart-enabled") enabled = is_true;
  }
  return hidden || !enabled;
}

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
