#pragma once
// The children of this process, found in /proc, for those that end what a core's tree left
// behind: the helper service (its orphans, process_linux.cpp) and the keeper of the client's own
// core (sidecar_process_linux.cpp). Only system calls and no allocation: the keeper is a fork of
// the client, which has threads, and may call nothing else.

#include <sys/types.h>

#include <cstddef>

namespace pelio::platform::tree {

// What /proc/PID/stat says of a process past the command's closing parenthesis: its state, its
// parent and its session (a process that ended keeps its group and session until it is reaped).
struct ProcessFacts {
  char state = 0;
  pid_t parent = 0;
  pid_t session = 0;
};

// False when the process is gone or its entry cannot be read.
bool read_facts(pid_t pid, ProcessFacts& facts);

// Calls `visit(pid, facts)` for every process whose parent is `parent`. False when /proc cannot
// be read. The caller must see to it that a child it finds is not reaped by another thread before
// it is used (only the parent reaps, so an id found with this process as its parent names that
// process until it is reaped here).
template <typename Visit>
bool each_child(pid_t parent, const Visit& visit);

// The directory walk behind each_child: calls `visit(pid, facts, context)` for every process.
bool each_process(void (*visit)(pid_t, const ProcessFacts&, void*), void* context);

template <typename Visit>
bool each_child(pid_t parent, const Visit& visit) {
  struct Context {
    pid_t parent;
    const Visit* visit;
  } context{parent, &visit};
  return each_process(
      [](pid_t pid, const ProcessFacts& facts, void* raw) {
        const auto& c = *static_cast<const Context*>(raw);
        if (facts.parent == c.parent) (*c.visit)(pid, facts);
      },
      &context);
}

}  // namespace pelio::platform::tree
