#pragma once
// Windows hands a program one command-line string, which the program splits into arguments by
// the rules of CommandLineToArgvW. These build such a string so that each piece comes back as
// exactly one argument, whatever it holds.

#include <string>
#include <string_view>
#include <vector>

namespace pelio::platform::win {

// `argument` unchanged unless it is empty or holds a double quote, space, line feed, tab or
// vertical tab; then in double quotes, where backslashes before a double quote (and at the end)
// are doubled and the double quote gets one more backslash.
std::wstring quote_argument(std::wstring_view argument);

// The program (quoted the same way) and the arguments, joined by single spaces.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace pelio::platform::win
