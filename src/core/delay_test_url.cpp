/*
 * Picks the delay test's address, letting the environment override the build setting.
 */
#include "core/delay_test_url.h"

#include <cstdlib>

#include "pelio/build_settings.h"

namespace pelio {

std::string default_delay_test_url() {
  // Read anew on each call; the text is copied out unchecked.
  if (const char* value = std::getenv("PELIO_DELAY_TEST_URL"); value != nullptr && *value != '\0') return value;
  return std::string(build_settings::default_delay_test_url);
}

}  // namespace pelio
