/*
 * Hands out the machine's clocks through one stateless object, a function-local static built once
 * on the first call, even when threads race.
 */
#include "utils/clock.h"

namespace pelio {
namespace {

class SystemClockSource final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& system_clock_source() {
  static SystemClockSource source;
  return source;
}

}  // namespace pelio
