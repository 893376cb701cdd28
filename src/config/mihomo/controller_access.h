#pragma once
// Where the core's REST controller listens and the secret it asks for, read back from the
// configuration file the core runs with, and the making of a new secret.
//
// Every configuration the client writes for a core it starts carries a secret: without one any
// local program, and any web page through the controller's cross-origin answers, could rewrite the
// core's configuration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/app_error.h"
#include "utils/yaml.h"

namespace pelio {

// The port of the file's `external-controller` ("host:port"); 9090 whenever the file cannot be
// read or parsed, the key is missing or not a text, or its port does not parse.
std::uint16_t get_controller_port(const std::filesystem::path& config_file);

// The file's controller secret; none when the file cannot be read or parsed or sets no secret.
std::optional<std::string> get_controller_secret(const std::filesystem::path& config_file);

// The secret a document sets: its `secret` when that is a scalar other than null whose text is
// not blank (the core reads any scalar there as text).
std::optional<std::string> controller_secret_of(const yaml::Node& root);

// The secret of a configuration text written by this client, found without parsing the whole
// document: its top-level `secret:` line. Lines at the start of a block-style document's line are
// always its own keys, so the line cannot come from inside another value.
std::optional<std::string> written_controller_secret(std::string_view config_text);

// 32 random hex digits (128 bits from the system's generator).
TextResult<std::string> new_controller_secret();

}  // namespace pelio
