// The unit file that "install" writes: started on demand only, readiness by notification, the
// stop by SIGTERM to the service alone, and a program path that cannot change the command.

#include <gtest/gtest.h>

#include <fstream>

#include "kit/temp_data_home.h"
#include "platform/linux/systemd_unit.h"
#include "platform/process.h"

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
            "LogsDirectoryMode=0700\n"
            "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_KILL CAP_SETUID "
            "CAP_SETGID CAP_SETPCAP CAP_SYS_ADMIN CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_NET_RAW\n"
            "NoNewPrivileges=yes\n"
            "PrivateMounts=yes\n"
            "ProtectSystem=strict\n"
            "ProtectHome=read-only\n"
            "PrivateTmp=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectHostname=yes\n"
            "RestrictNamespaces=mnt\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @raw-io @reboot @swap\n"
            "SystemCallErrorNumber=EPERM\n"
            "UMask=0077\n");
  // Started on request only: nothing can enable it.
  EXPECT_EQ(text.find("[Install]"), std::string::npos);
}

// Where systemd's analyser is at hand, it rates the unit's limits (9.6, "UNSAFE", without any).
TEST(SystemdUnit, TheAnalyserRatesTheLimits) {
  const auto found = run_program("sh", {"-c", "command -v systemd-analyze"});
  if (!found || found->exit_code != 0) GTEST_SKIP() << "systemd-analyze is not installed here";
  test::TempDir dir;
  const ServiceDefinition definition{"Pelio_service", "Pelio Service", "/usr/lib/pelio/pelio-service"};
  const auto unit = dir.path() / "Pelio_service.service";
  std::ofstream(unit) << systemd_unit_text(definition, "Pelio TUN mode helper service", "/run/pelio-service",
                                           "/var/log/pelio-service");
  const auto rated = run_program("systemd-analyze", {"security", "--offline=true", "--threshold=60", unit.string()});
  ASSERT_TRUE(rated);
  const auto at = rated->output.find("Overall exposure level for Pelio_service.service: ");
  ASSERT_NE(at, std::string::npos) << rated->output;
  const double level = std::stod(rated->output.substr(at + 51));
  EXPECT_LE(level, 6.0) << rated->output.substr(at);
  EXPECT_EQ(rated->exit_code, 0);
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
