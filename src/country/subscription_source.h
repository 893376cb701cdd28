#pragma once
// Where the node grouping reads the saved subscription from: the saved-subscription store by
// default; tests and benchmarks put a reader of their own in its place.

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

}  // namespace pelio
