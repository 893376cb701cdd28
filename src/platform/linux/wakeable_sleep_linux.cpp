#include "platform/wakeable_sleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>

namespace pelio::platform {

// An eventfd that wake() makes readable and nothing reads again: poll() on it is the pause.
WakeableSleep::WakeableSleep() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (handle_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeableSleep::~WakeableSleep() { ::close(static_cast<int>(handle_)); }

bool WakeableSleep::sleep_for(std::chrono::milliseconds pause) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + pause;
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    const int wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      // Cannot wait on it: rest the pause out all the same, or the loop would poll without rest.
      std::this_thread::sleep_until(until);
      return false;
    }
    // poll() may end a little before the time-out it was given rounds to: wait out the rest.
    if (ready == 0 && clock::now() >= until) return false;
  }
}

void WakeableSleep::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the descriptor is readable already.
  [[maybe_unused]] const auto written = ::write(static_cast<int>(handle_), &one, sizeof one);
}

void WakeableSleep::clear() {
  std::uint64_t count = 0;
  // Non-blocking: an unwoken counter answers EAGAIN, and there is nothing to take back.
  [[maybe_unused]] const auto read = ::read(static_cast<int>(handle_), &count, sizeof count);
}

}  // namespace pelio::platform
