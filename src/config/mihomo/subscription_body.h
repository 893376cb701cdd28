#pragma once
// Whether a downloaded subscription is a configuration this client reads, before it replaces the
// saved one: a panel that answers another client's format (a base64 list of share links, a page
// of HTML, another program's JSON) would otherwise leave the user with no nodes and no reason.

#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// The fixed start of the failure's message; the reason follows it.
inline constexpr std::string_view unreadable_subscription_text = "订阅内容无法读取";

// Succeeds for an empty document (the panel's answer for an account without a usable plan) and
// for a YAML mapping with a `proxies` or `proxy-providers` key; fails with E5001 carrying
// unreadable_subscription_text, ": " and the reason for anything else (YAML that cannot be read,
// a lone text or a list at the top, a mapping with neither key). Reads the whole text, within
// the bounds every configuration parse has, without building its tree.
Result<void> check_subscription_body(std::string_view text);

}  // namespace pelio
