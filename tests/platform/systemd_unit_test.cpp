// The unit file that "install" writes: started on demand only, readiness by notification, the
// stop by SIGTERM to the service alone, and a program path that cannot change the command.

#include <gtest/gtest.h>

#include "platform/linux/systemd_unit.h"

namespace pelio::platform {
namespace {

TEST(SystemdUnit, Text) {
  const ServiceDefinition definition{"Pelio_service", "Pelio Service", "/opt/Pelio App/pelio-service"};
  const std::string text =
      systemd_unit_text(definition, "Pelio TUN mode helper service", "/run/pelio-service", "/var/log/pelio-service");
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Pelio TUN mode helper service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/Pelio App/pelio-service\"\n"
            "KillMode=mixed\n"
            "KillSignal=SIGTERM\n"
            "TimeoutStartSec=10\n"
            "TimeoutStopSec=10\n"
            "RuntimeDirectory=pelio-service\n"
            "RuntimeDirectoryMode=0755\n"
            "LogsDirectory=pelio-service\n"
            "LogsDirectoryMode=0700\n");
  // Started on request only: nothing can enable it.
  EXPECT_EQ(text.find("[Install]"), std::string::npos);
}

TEST(SystemdUnit, ExecPathQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/pelio-service", "\"/usr/bin/pelio-service\""},
      {"/opt/a b/x", "\"/opt/a b/x\""},
      {"/opt/q\"uote/x", "\"/opt/q\\\"uote/x\""},
      {"/opt/back\\slash/x", "\"/opt/back\\\\slash/x\""},
      {"/opt/100%/x", "\"/opt/100%%/x\""},
      {"/opt/$HOME/x", "\"/opt/$$HOME/x\""},
      {"/opt/line\nfeed\t/x", "\"/opt/line\\x0afeed\\x09/x\""},
      {"", "\"\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(systemd_quote_path(path), quoted) << path;
}

}  // namespace
}  // namespace pelio::platform
