#pragma once
// The proxy core's routing mode. It lives only in the running core: read and written through its
// controller, never stored in the settings.

#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

enum class ProxyMode { Rule, Global, Direct };

std::string_view proxy_mode_text(ProxyMode mode);  // "rule", "global", "direct"

// "rule", "global" or "direct" in any case; anything else (leading spaces included) fails with
// "Invalid proxy mode: " and the input as given.
TextResult<ProxyMode> parse_proxy_mode(std::string_view input);

// The core's mode exactly as it reports it ("rule" when it names none); E3003 when the
// controller cannot be asked.
Result<std::string> get_proxy_mode();

// Validates `mode` (the bare text error above) and sends it to the core unchanged, capitals
// included; a failed request is an E3003 record's text.
TextResult<void> set_proxy_mode(const std::string& mode);

// The mobile build's form: validates, then always refuses on this build.
TextResult<void> set_proxy_mode_android(const std::string& mode);

}  // namespace pelio
