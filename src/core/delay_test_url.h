#pragma once
// The address a delay test asks the core to fetch through a node when the caller names none,
// and which the readiness probe fetches itself: the build setting default_delay_test_url, or
// the value of PELIO_DELAY_TEST_URL when that is set and not empty.

#include <string>

namespace pelio {

std::string default_delay_test_url();

}  // namespace pelio
