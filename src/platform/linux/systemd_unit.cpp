#include "platform/linux/systemd_unit.h"

#include <cstdio>

namespace pelio::platform {

std::string systemd_quote_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string systemd_unit_text(const ServiceDefinition& definition, std::string_view description,
                              const std::filesystem::path& socket_folder, const std::filesystem::path& log_folder) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(description) + "\n";
  text += "\n[Service]\n";
  // Readiness comes from the service itself once its socket is served.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + systemd_quote_path(definition.executable) + "\n";
  // SIGTERM to the service only: it ends its socket server first and then the core it started;
  // whatever is left after that is killed.
  text += "KillMode=mixed\n";
  text += "KillSignal=SIGTERM\n";
  text += "TimeoutStartSec=10\n";
  text += "TimeoutStopSec=10\n";
  text += "RuntimeDirectory=" + socket_folder.filename().string() + "\n";
  text += "RuntimeDirectoryMode=0755\n";
  // The log holds what the core prints for the account that started it: root's alone.
  text += "LogsDirectory=" + log_folder.filename().string() + "\n";
  text += "LogsDirectoryMode=0700\n";
  // What the service (and the core it starts, which inherits every limit) needs and no more:
  // reading the accounts' configurations, handing a folder over, mounting an account core's
  // folder and giving the core a mount namespace of its own, starting it as the account with
  // CAP_NET_ADMIN, ending it; root's core keeps the low ports and raw sockets. The devices stay
  // (the core opens /dev/net/tun), and so does the network.
  text += "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_KILL CAP_SETUID "
          "CAP_SETGID CAP_SETPCAP CAP_SYS_ADMIN CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_NET_RAW\n";
  text += "NoNewPrivileges=yes\n";
  // Everything but the runtime and log folders read-only, the homes too (the service only reads
  // the configuration an account names), a /tmp of its own.
  // The mounts the service makes (an account core's folder) stay in its own namespace.
  text += "PrivateMounts=yes\n";
  text += "ProtectSystem=strict\n";
  text += "ProtectHome=read-only\n";
  text += "PrivateTmp=yes\n";
  // /proc/sys read-only: CAP_NET_ADMIN would otherwise change the machine's network settings.
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectHostname=yes\n";
  text += "RestrictNamespaces=mnt\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @raw-io @reboot @swap\n";
  text += "SystemCallErrorNumber=EPERM\n";
  text += "UMask=0077\n";
  return text;
}

}  // namespace pelio::platform
