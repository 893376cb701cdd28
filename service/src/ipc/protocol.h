#pragma once
// The service's one-line protocol. A request is "START|" + Base64 of the configuration path +
// "|" + Base64 of the core path, "STOP", "STATUS" or "VERSION"; the reply is "OK|..." or
// "ERR|" + a message, without a terminator.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_ipc.h"
#include "utils/app_error.h"

namespace pelio::helper {

class CoreControl;

// What VERSION answers: the program's version.
inline std::string_view service_version() { return platform::helper_service_version(); }

// The request text of the bytes a client wrote: UTF-8 with invalid sequences replaced, Unicode
// white space trimmed from both ends.
std::string request_text(std::string_view bytes);

// `text` split at every "|"; empty fields count.
std::vector<std::string_view> split_fields(std::string_view text);

// One path field of START: strict Base64, then strict UTF-8. Errors begin "Invalid base64: "
// or "Invalid UTF-8: ".
TextResult<std::string> decode_start_field(std::string_view field);

// The reply to one request from the client `caller_uid`.
std::string handle_request(std::string_view text, CoreControl& core, std::uint32_t caller_uid);

}  // namespace pelio::helper
