/*
 * Routes subscription loads through one process-wide atomic function pointer, read once per load;
 * while it is null, load_subscription_file does the reading.
 */
#include "country/subscription_source.h"

#include <atomic>

#include "auth/encrypted_storage.h"

namespace pelio {
namespace {
std::atomic<SubscriptionSource> current_source{nullptr};
}  // namespace

void set_subscription_source(SubscriptionSource source) { current_source.store(source); }

SubscriptionText load_subscription() {
  const SubscriptionSource source = current_source.load();
  return source != nullptr ? source() : load_subscription_file();
}

}  // namespace pelio
