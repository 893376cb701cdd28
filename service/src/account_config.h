#pragma once
// What an account other than root may have the core that the service runs for it do, read before
// the core gets the configuration, on every platform: a configuration is refused when it would
// have the core listen on a port below 1024, put its controller anywhere but on loopback, open
// listeners of other kinds, set the system's clock, or read or write files outside the working
// folder the service made for the account. Keys are matched as the core's own reader matches
// them, so another spelling of a name is no way around the check.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio::helper {

// The configuration's text as the account handed it over; `working_folder` is where the core
// runs (relative paths in the configuration are taken from there). Fails with the reason,
// starting "Configuration refused: ".
TextResult<void> check_account_config(std::string_view config, const std::filesystem::path& working_folder);

// `key` under Go's case folding as the core's decoders compare names with field names: ASCII
// letters in either case, the Kelvin sign U+212A as "k" and the long s U+017F as "s" (no other
// character folds to a letter of the ASCII range); everything else is kept.
std::string go_case_folded(std::string_view key);

}  // namespace pelio::helper
