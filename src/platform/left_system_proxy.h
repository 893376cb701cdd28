#pragma once
// The system proxy that a run of the client switched on and never switched off again (it was
// killed, it crashed, the desktop session ended under it), as a later start finds it. The client
// keeps the setting it made in the form the desktop reads it back; a start switches the proxy off
// only while the desktop still holds exactly that setting. A proxy the user or another program
// set since (another address, another port, another bypass list), or one already off, is left as
// it is.

#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.h"

namespace pelio::platform {

// The setting as the client keeps it: "HOST:PORT|BYPASS", the bypass as the desktop reads it.
std::string proxy_record_text(const OsProxySetting& setting);
// The setting a record text names (switched on); none when the text is not one.
std::optional<OsProxySetting> parse_proxy_record(std::string_view text);

struct LeftProxyOutcome {
  enum class Kind {
    SwitchedOff,   // the desktop held the recorded setting; it is off now
    AlreadyOff,    // the proxy was off
    ChangedSince,  // it points elsewhere or bypasses other addresses: not the client's any more
    Failed,        // it could not be read, or not switched off (`error` says why)
  };
  Kind kind = Kind::Failed;
  OsProxySetting found;  // what the desktop held
  std::string error;
};

// Reads the desktop's setting and switches it off when it is `recorded`.
LeftProxyOutcome switch_off_left_proxy(SystemProxy& proxy, const OsProxySetting& recorded);

}  // namespace pelio::platform
