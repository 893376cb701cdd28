#pragma once
// The quoted form in which log lines name a path or a text: inside double quotes, with quotes,
// backslashes and control characters escaped, so a path with odd characters stays one readable
// token ("C:\\Users\\a" for C:\Users\a).

#include <filesystem>
#include <string>
#include <string_view>

namespace pelio {

// `"` + text + `"`, escaping \ " and control characters (\n \r \t \0, others as \u{1b});
// bytes that are not UTF-8 become U+FFFD.
std::string debug_quoted(std::string_view text);

std::string path_debug_text(const std::filesystem::path& path);

}  // namespace pelio
