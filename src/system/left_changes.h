#pragma once
// What a run of the client left switched on when it ended without its clean-up (killed, crashed,
// the desktop session ended under it), taken back by the next start before the first screen:
// the system proxy pointed at the client's core, and a core in the helper service (TUN and the
// system's routes through it). Only what that run recorded as its own (state/file.h) and what is
// still as it left it: a proxy the user or another program set since is left alone.
//
// A start takes the data folder's run lock first and keeps it for its life; while another run of
// the same data folder holds it, what is recorded is that run's, and nothing is touched.

#include <memory>

#include "service/core_service.h"

namespace pelio {

class AppDataStore;

namespace platform {
class SystemProxy;
}

struct LeftChangesOptions {
  AppDataStore* store = nullptr;                       // null: the process-wide one
  std::shared_ptr<platform::SystemProxy> proxy;        // null: the installed facility
  ServiceModeOptions service;                          // the helper service's channel
};

// Takes the run lock, then takes back what the record says an earlier run left on and logs what
// it did. Never fails: what cannot be taken back now stays recorded for the next start.
void undo_left_changes(const LeftChangesOptions& options = {});

}  // namespace pelio
