#include "platform/linux/elevation_linux.h"

#include <unistd.h>

#include "platform/process.h"

namespace pelio::platform {
namespace {

class PkexecElevation final : public Elevation {
 public:
  explicit PkexecElevation(PkexecOptions options) : options_(std::move(options)) {}

  std::expected<PrivilegeLevel, std::string> privilege_level() override {
    const bool root = options_.is_root ? options_.is_root() : ::geteuid() == 0;
    return root ? PrivilegeLevel::Elevated : PrivilegeLevel::NotPrivileged;
  }

  ElevatedRunResult run_elevated(const ElevatedRunRequest& request) override {
    std::vector<std::string> args;
    args.reserve(request.args.size() + 1);
    args.push_back(request.program);
    args.insert(args.end(), request.args.begin(), request.args.end());
    const auto run = run_program(options_.pkexec, args);
    if (!run || run->exit_code < 0) return {};
    if (run->exit_code == pkexec_dismissed || run->exit_code == pkexec_not_authorized) {
      return {ElevatedRunResult::Outcome::Refused, no_exit_code};
    }
    return {ElevatedRunResult::Outcome::Exited, static_cast<std::uint32_t>(run->exit_code)};
  }

 private:
  PkexecOptions options_;
};

}  // namespace

std::unique_ptr<Elevation> make_pkexec_elevation(PkexecOptions options) {
  return std::make_unique<PkexecElevation>(std::move(options));
}

std::unique_ptr<Elevation> make_system_elevation() { return make_pkexec_elevation(); }

ElevatedRunRequest service_control_request(std::string_view verb, std::string_view service_name) {
  return {"systemctl", {std::string(verb), std::string(service_name) + ".service"}, true};
}

}  // namespace pelio::platform
