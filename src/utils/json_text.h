#pragma once
// Writing JSON text the way the client's files and answers are written: keys in the order they
// are held, no spaces in the compact form, integers in decimal, floats in the shortest form that
// reads back to the same double with ".0" on whole values (3 is written 3.0, 1e20 as 1e20),
// NaN and infinities as null, strings with only the required escapes (", \, and control
// characters) and invalid UTF-8 replaced by U+FFFD.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

std::string json_to_text(const nlohmann::ordered_json& value);

// One member or element per line, two spaces of indentation per level, "key": value, and empty
// arrays and objects written as [] and {}. No line feed at the end.
std::string json_to_pretty_text(const nlohmann::ordered_json& value);

// The float form alone ("3.0", "0.1", "1e-7", "-0.0"); NaN and infinities give "null".
std::string json_float_text(double value);

// A JSON string literal of the text, quotes included.
std::string json_quote(std::string_view text);
// The same literal appended to `out`.
void append_json_quoted(std::string& out, std::string_view text);

}  // namespace pelio
