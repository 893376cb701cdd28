#include "platform/thread.h"

#include <windows.h>

#include <memory>

#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

struct ThreadStart {
  std::function<void()> body;
};

DWORD WINAPI thread_main(LPVOID raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  start->body();
  return 0;
}

// The name shows in debuggers only. Looked up at run time: the function is newer than some
// toolchains' headers and than some systems.
void name_thread(HANDLE thread, const std::string& name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide = win::widen(name);
  set(thread, wide.c_str());
}

}  // namespace

bool run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body,
                         ThreadStartFailure* failure) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body)});
  HANDLE thread = CreateThread(nullptr, stack_bytes, thread_main, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                               nullptr);
  if (thread == nullptr) {
    if (failure != nullptr) failure->code = static_cast<int>(GetLastError());
    return false;
  }
  start.release();
  name_thread(thread, name);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace pelio::platform
