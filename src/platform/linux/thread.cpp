/*
 * Runs a function on a new thread with a stack size of the caller's choice and blocks until it has
 * finished. False means that the thread could not be started and the body never ran.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>

namespace pelio::platform {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

// Takes ownership of the heap-allocated start data, which is freed when the body returns.
void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // The kernel keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

bool run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body,
                         ThreadStartFailure* failure) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    if (failure != nullptr) failure->code = rc;
    return false;
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), name});
  pthread_t thread;
  // The pointer is only lent until creation succeeds, so on failure the unique_ptr still frees the
  // data.
  rc = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (failure != nullptr) failure->code = rc;
    return false;
  }
  start.release();  // the thread owns it now
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace pelio::platform
