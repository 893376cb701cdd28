/*
 * Runs a function on a new thread with a chosen stack size and blocks the caller until it returns.
 * The function travels in a heap-allocated ThreadStart, which thread_main owns and deletes.
 */
#include "platform/thread.h"

#include <windows.h>

#include <memory>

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

}  // namespace

bool run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body,
                         ThreadStartFailure* failure) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body)});
  // With this flag stack_bytes is the address space reserved, not the memory committed at the
  // start.
  HANDLE thread = CreateThread(nullptr, stack_bytes, thread_main, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                               nullptr);
  if (thread == nullptr) {
    if (failure != nullptr) failure->code = static_cast<int>(GetLastError());
    return false;
  }
  // The new thread owns the object and may already have deleted it, so the pointer is only dropped
  // here, not used.
  start.release();
  std::wstring wide(name.begin(), name.end());
  SetThreadDescription(thread, wide.c_str());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace pelio::platform
