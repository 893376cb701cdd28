#include "platform/wakeable_sleep.h"

#include <windows.h>

#include <system_error>
#include <thread>

namespace pelio::platform {

// A manual-reset event that wake() sets and nothing resets: a wait on it is the pause.
WakeableSleep::WakeableSleep()
    : handle_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  if (handle_ == 0) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventW");
}

WakeableSleep::~WakeableSleep() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool WakeableSleep::sleep_for(std::chrono::milliseconds pause) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + pause;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    // INFINITE is 0xFFFFFFFF: a longer pause is waited in parts.
    const DWORD wait = left <= 0 ? 0 : left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
    const DWORD result = ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), wait);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT) {
      // Cannot wait on it: rest the pause out all the same, or the loop would poll without rest.
      std::this_thread::sleep_until(until);
      return false;
    }
    if (clock::now() >= until) return false;
  }
}

void WakeableSleep::wake() { ::SetEvent(reinterpret_cast<HANDLE>(handle_)); }

void WakeableSleep::clear() { ::ResetEvent(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace pelio::platform
