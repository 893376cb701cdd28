#pragma once
// Where the node grouping reads the saved subscription from. The saved-subscription store plugs
// its reader in here; until then (and in tests) the default reads <data folder>/sub.yaml as
// plain text.

#include <optional>
#include <string>

#include "utils/app_error.h"

namespace pelio {

// The saved subscription's YAML text, nothing when none is saved, or the reader's failure.
using SubscriptionText = Result<std::optional<std::string>>;
using SubscriptionSource = SubscriptionText (*)();

// Replaces the reader; nullptr restores the default.
void set_subscription_source(SubscriptionSource source);

// Reads through the current reader.
SubscriptionText load_subscription();

// The default reader: <data folder>/sub.yaml; a missing file is "none saved", a failed read is
// E3003 "读取订阅失败: " and the reason.
SubscriptionText read_plain_subscription_file();

}  // namespace pelio
