/*
 * Judges a sweep from its record alone; one without entries counts as complete unless cut short.
 */
#include "platform/own_folder_sweep.h"

namespace pelio::platform {

bool OwnFolderSweep::complete() const {
  if (cut_short) return false;
  for (const auto& entry : entries) {
    if (entry.outcome == SweptEntry::Outcome::Left) return false;
  }
  return true;
}

}  // namespace pelio::platform
