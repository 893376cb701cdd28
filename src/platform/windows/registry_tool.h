#pragma once
// The registry console tool the Run value goes through: the system's "reg", or for tests
// another program (with arguments put before reg's own), so a tool that cannot be started or
// that fails can be shown.

#include <string>
#include <vector>

namespace pelio::platform::win {

struct RegistryTool {
  std::string program = "reg";
  std::vector<std::string> leading_args;
};

void set_registry_tool(RegistryTool tool);

}  // namespace pelio::platform::win
