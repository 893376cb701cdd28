#pragma once
// The proxy core as our own child process: started from an executable path with a list of
// arguments (never through a shell), its standard output and standard error delivered line by
// line, its end reported with the exit code or the signal, and killing that always reaps it.
//
// Each child has one watcher thread of its own. It delivers the child's events in order to the
// callback given at the start and reaps the child as soon as it ends, whether or not anybody
// holds the handle any more, so no child is ever left as a zombie.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelio::platform {

struct ChildTermination {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
};

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Error;
  std::string text;              // a line without its line feed (Stdout, Stderr), or the error (Error)
  ChildTermination termination;  // Terminated
};

// Called on the child's watcher thread, one event at a time; Terminated comes last, once.
using ChildEventSink = std::function<void(ChildEvent)>;

class SidecarChild {
 public:
  virtual ~SidecarChild() = default;  // the process keeps running; its watcher still reaps it
  virtual std::uint32_t pid() const = 0;
  // Kills the process and waits until it has been reaped and its last event delivered. A child
  // that already ended counts as killed. The error is the system's text.
  virtual std::expected<void, std::string> kill() = 0;
  // Waits until the process has ended and its last event was delivered (tests).
  virtual ChildTermination wait() = 0;
};

// Starts `program` with `args`: standard input from /dev/null, standard output and standard
// error into pipes read by the watcher, nothing else of this process inherited. On Linux the
// child is killed when this process ends, however it ends (a core left behind would keep its
// ports and be adopted by the next client without its secret). The error is the system's text.
std::expected<std::unique_ptr<SidecarChild>, std::string> spawn_sidecar(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args,
                                                                        ChildEventSink sink);

}  // namespace pelio::platform

namespace pelio::platform {
// What the system appends to the name of an executable file ("" here, ".exe" on Windows).
std::string_view executable_suffix();
}  // namespace pelio::platform
