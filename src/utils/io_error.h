#pragma once
// One text form for operating-system errors, the way the client's messages quote them:
// "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace pelio {

std::string io_error_text(const std::error_code& error);
// From an errno value.
std::string io_error_text(int os_error);

}  // namespace pelio
