#pragma once
// The systemd backend of ServiceManager. Management goes through systemctl and a unit file of
// our own; the service side reports its state with the notify protocol and takes SIGTERM as
// the stop control.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace pelio::platform {

struct SystemdOptions {
  std::filesystem::path unit_folder = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // Present only on a system booted with systemd.
  std::filesystem::path booted_marker = "/run/systemd/system";
};

std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdOptions options = {});

}  // namespace pelio::platform
