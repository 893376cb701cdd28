#pragma once
// What the controller relay lets through to a core that runs with the service's rights for an
// account (Windows, where that core is LocalSystem). The account keeps the controller address and
// secret of its own configuration; the core gets an address and a secret of the service's, which no
// account sees. Only the routes the core's controller has for steering and watching pass, and
// only in forms that keep the core's reach where START left it:
// - a reload (PUT /configs) is taken only as the account's checked file (the same path, opened and
//   checked again, and forwarded as its text, so the core never opens the account's path) or as an
//   inline text; either is checked and rewritten as at START (the service's controller and
//   secret, the core's current port), so no reload gives the account a controller of its own;
// - PATCH /configs only with the keys the START check allows;
// - downloads by one rule: what START takes in the account's configuration (addresses to fetch
//   from, geox-url, providers' url, geo-auto-update; the files they are written to kept inside the
//   core's folder by the START check), a reload takes alike, and the updates that fetch again what
//   the running configuration names (POST /configs/geo, PUT /providers/...) pass, without a body;
// - not /upgrade and /restart (a restarted core would no longer be the one the service holds and
//   ends), nor a route the controller is not known to have;
// - a WebSocket only on the stream routes.
// Refusals have the controller's own shape: {"message": "..."}.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/app_error.h"

namespace pelio::helper::relay {

// The controller the account's configuration names, which the relay serves.
struct AccountController {
  std::string host;  // as written: "127.0.0.1", "localhost", "::1"
  std::uint16_t port = 0;
  std::string secret;  // empty: no authentication, as the core would have it
};

// The configuration the core gets: the account's (already passed by the START check) with the
// service's own controller on loopback (port 0: the core picks one and announces it) and its own
// secret; `controller`: what the account's configuration asked for, nothing when it names no
// controller (then the core gets none either).
struct RelayedConfig {
  std::string text;
  std::optional<AccountController> controller;
};

// Fails with "Configuration refused: ..." for controllers the relay cannot stand in for (TLS, a
// Unix socket, a named pipe: each would reach the core directly).
TextResult<RelayedConfig> relayed_config(std::string_view config, const std::string& core_secret,
                                         const std::filesystem::path& working_folder);

// The core's own controller, as the relay reaches it.
struct CoreController {
  std::uint16_t port = 0;
  std::string_view secret;
};

// A configuration a reload hands the running core: refused as at START, and rewritten as at START
// except that the controller is always the one the core already serves (127.0.0.1:port of `core`,
// its secret), whatever the text names, so that a core that took these from a reload would keep
// its controller as it is.
TextResult<std::string> reloaded_config(std::string_view config, const CoreController& core,
                                        const std::filesystem::path& working_folder);

// The port of the core's controller when `line` (one line of its output) announces it, as
// "RESTful API listening at: 127.0.0.1:PORT", bare or as the core's logger writes it
// (`time="..." level=info msg="..."`).
std::optional<std::uint16_t> announced_controller_port(std::string_view line);

// A secret of 32 random bytes, as hexadecimal.
std::string fresh_secret();

// Whether a request may use the controller with `secret`, as the core decides it: no secret lets
// everyone in; otherwise "Authorization: Bearer <secret>" exactly, or for a WebSocket upgrade a
// non-empty `token` query parameter equal to the secret.
bool authorized(std::string_view secret, std::string_view authorization, std::string_view target, bool websocket);

// `target` without its `token` query parameters (the relay speaks to the core with its own secret).
std::string without_token(std::string_view target);

struct Forward {
  std::string target;               // as the core gets it
  std::optional<std::string> body;  // replaces the body when set
};
// A request to the account's controller as the relay has read it.
struct RelayRequest {
  std::string_view method;
  std::string_view target;
  std::string_view body;
  bool websocket = false;  // an upgrade to a WebSocket
};

struct Refusal {
  unsigned status = 400;
  std::string message;  // empty: no body (405)
};
using Decision = std::variant<Forward, Refusal>;

// The account whose core is relayed: the file it started with, its owner and the core's working
// folder, which reloads and changes are checked against.
class RelayPolicy {
 public:
  RelayPolicy(std::string config_path, std::uint32_t owner_uid, std::filesystem::path working_folder);

  // `core`: where the request would go (reloads name that controller again).
  Decision decide(const RelayRequest& request, const CoreController& core) const;

 private:
  Decision reload(std::string_view query, std::string_view body, const CoreController& core) const;
  Decision patch(std::string_view target, std::string_view body) const;

  std::string config_path_;
  std::uint32_t owner_uid_;
  std::filesystem::path working_folder_;
};

}  // namespace pelio::helper::relay
