// Every benchmark runs the client's code in a process of its own: set the process up as the
// client's main does, so the figures are those of the program.

#include "platform/process_memory.h"

namespace {

[[maybe_unused]] const bool set_up = (pelio::platform::keep_freed_memory(), true);

}  // namespace
