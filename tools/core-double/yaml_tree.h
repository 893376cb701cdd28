#pragma once
// Reads a YAML document into a JSON tree (mapping order kept), so the rest of the stand-in
// works on one kind of value. Plain scalars get their YAML type (null, bool, integer, float);
// quoted ones stay text. Anchors, aliases and merge keys are resolved, and a key given twice is
// an error, as the real core's reader has it; so is libyaml's scanner, of which that reader is a
// port: a quoted scalar goes on over lines at any indentation, and a carriage return, NEL and the
// Unicode line and paragraph separators all end a line. Errors read "yaml: line N: ...".

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace pelio::core_double {

std::expected<nlohmann::ordered_json, std::string> read_yaml_file(const std::string& path);
std::expected<nlohmann::ordered_json, std::string> read_yaml_text(const std::string& text);

}  // namespace pelio::core_double
