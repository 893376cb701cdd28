#pragma once
// The REST controller: /version, /configs, /proxies (with selection and delay tests),
// /rules and /connections, with the Bearer secret checked when one is configured.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core_config.h"

namespace pelio::core_double {

class CoreState;
class ConnectionTable;
class Journal;
struct Script;

struct ControllerContext {
  CoreState& state;
  ConnectionTable& connections;
  Journal& journal;
  const Script& script;
  std::string config_path;  // the file given with -f, reread by PUT /configs without a path
  // Called after a reload or a patch so the listeners follow the new ports.
  std::function<void()> ports_changed;
};

class Controller {
 public:
  explicit Controller(ControllerContext context);
  ~Controller();

  // Binds the address; the port is the bound one (the address may ask for port 0).
  std::expected<std::uint16_t, std::string> bind(const ControllerAddress& address);
  // Serves until the process ends.
  void run_in_background();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelio::core_double
