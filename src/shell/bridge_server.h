#pragma once
// The loopback bridge (`pelio --serve`): the same back end as the desktop window, served on
// 127.0.0.1 to a browser. Every request must name this server in Host (and Origin, when
// present), and every one but a GET of the pages' files must carry the per-launch token in its
// X-Pelio-Token header (never in a cookie: cookies know no port); anything else gets 403. The
// page opened as /?token=TOKEN keeps the token itself. A call is then decided as one from the
// window "main"; one without an Origin header (a client that is not a browser, holding the
// token) counts as coming from the bridge's own origin.
//
//   GET  /...                the embedded web UI (plugin commands go to the plugins given)
//   POST /__bridge/invoke    {"cmd": name, "args": {...}} -> {"ok": value} | {"error": text}
//   GET  /__bridge/events    every emitted event as server-sent events

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/access.h"
#include "shell/web_assets.h"

namespace pelio {

// The largest body /__bridge/invoke takes: the largest file a page may hand the file plugin
// (fs_read_limit), with room for its JSON. Every other route takes none. A larger one is refused
// (413) from its Content-Length, before a byte of it is read; a chunked one when it grows past.
inline constexpr std::size_t bridge_invoke_body_limit = 96ull * 1024 * 1024;
// Connections of other local accounts held at once, all of them together: past it, one is
// closed as it comes. They have no token, so they never need more than a refusal.
inline constexpr std::size_t bridge_foreign_places = 8;

class AppHandle;
class Dispatcher;

class PluginRegistry;

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // empty: a random one
  // The framework plugins the pages may reach ("plugin:opener|..."), after the same access
  // decision as in the window; none: every plugin command is unknown.
  std::shared_ptr<PluginRegistry> plugins;
  // Added to every page answer: the application context's page headers (page_response_headers).
  // Framing is refused and openers are severed whatever they say (isolating_pages).
  std::vector<std::pair<std::string, std::string>> page_headers;
};

class BridgeServer {
 public:
  // Without `assets` the bridge serves the embedded asset table; without `access` it decides
  // calls by the access list, with its own origin as the pages' origin.
  BridgeServer(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<AppHandle> app,
               std::shared_ptr<WebAssetSource> assets, AccessCheck access, BridgeOptions options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Takes the port on 127.0.0.1 without serving yet: false when it is taken (another listener
  // holds it, this program's included; the port is never shared).
  bool bind();
  // Starts serving on a thread of its own, binding first unless bind() did. False when the port
  // is taken.
  bool start();
  // Blocks until stop() is called (or the server fails).
  void wait();
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  std::string url() const;  // http://127.0.0.1:PORT/
  // The bridge's pages come from http://127.0.0.1:PORT (or http://localhost:PORT).
  bool is_own_origin(std::string_view origin) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The token to use: PELIO_BRIDGE_TOKEN when set, else 32 random bytes as hex.
std::string bridge_token_from_environment();

}  // namespace pelio
