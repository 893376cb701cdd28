#pragma once
// How this layer starts a child on Windows, shared by the helper service's children
// (process_windows.cpp) and the client's own core (sidecar_process_windows.cpp).

#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "platform/windows/win_util.h"

namespace pelio::platform::win {

// A pipe for a child's output: the read end is this process's alone, the write end inheritable.
struct ChildPipe {
  UniqueHandle read;
  UniqueHandle write;
};
std::expected<ChildPipe, std::error_code> make_child_pipe();

struct StartedChild {
  UniqueHandle process;
  std::uint32_t pid = 0;
  UniqueHandle thread;  // a suspended start's first thread
};

// Starts `line` with standard output (and standard error, when given) on the write ends and
// standard input inherited, without a console window, inheriting no other handle. `program`
// empty: the first word of `line` is looked up on the search path.
std::expected<StartedChild, std::error_code> start_child(const std::wstring& program, std::wstring line, HANDLE out,
                                                         HANDLE err, bool suspended = false);

// A job object whose processes all end when it is ended or when its last handle closes (this
// process's, however it ends), and that none of them may leave; with `process`, still suspended,
// put in it before it runs its first instruction, so everything it ever starts is in it too.
std::expected<UniqueHandle, std::error_code> job_around(HANDLE process);

// Ends every process of `job` and waits until none is left.
void end_job(HANDLE job);

}  // namespace pelio::platform::win
