/*
 * Builds a command line by quoting each piece and joining the pieces with spaces. The quoting
 * holds backslashes back as a count until the next character shows whether they must be doubled.
 */
#include "platform/windows/win_command_line.h"

namespace pelio::platform::win {

std::wstring quote_argument(std::wstring_view argument) {
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L"\" \n\t\v") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Two backslashes and a quote become 2 * 2 + 1 = 5 backslashes and the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by the backslashes before it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program);
  for (const auto& arg : args) {
    line += L' ';
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace pelio::platform::win
