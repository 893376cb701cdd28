#pragma once
// The controller's own HTTP/1.1 client for a core on this machine: plain http to a numeric
// loopback address, over blocking keep-alive connections. The status and traffic streams poll
// the controller several times a second for as long as the client runs; a general HTTP library
// polls its wake-up socket and the connection's liveness around every request, which cost more
// than the requests themselves. Here a request is one send and, for a short answer, one read.
//
// Only the framing the controller uses is spoken: Content-Length, chunked, or a body to the end
// of the connection; an answer outside it fails rather than being guessed at.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.h"
#include "core/controller_gate.h"
#include "platform/blocking_stream.h"

namespace pelio {

const char* http_method_name(HttpMethod method);

// Where a URL points when this client can carry it: "http://" with a host of 127.x.y.z (four
// plain decimals) or [::1], an optional port, and a path and query of printable ASCII without a
// fragment. Anything else (a name, user info, another scheme) is left to the general client.
struct LoopbackEndpoint {
  std::string address;  // numeric, without brackets
  std::uint16_t port = 80;
  std::string host;    // the Host header, as the URL wrote it
  std::string target;  // path and query, "/" at least
};
std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view url);

struct LoopbackLimits {
  // The status line and headers of every block of an answer (informational ones included).
  std::size_t max_head_bytes = 64 * 1024;
  // The controller's largest answers (every connection, every proxy with its delay history, the
  // rule list) stay well below this even for a core with tens of thousands of each.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Connections kept open for later requests.
  std::size_t max_idle = 4;
  // The body of one answer of a batch (a delay answer is a few dozen bytes): thousands of
  // answers are read at once, so each is held to far less than a single request may be.
  std::size_t max_batch_body_bytes = 64 * 1024;
};

// Appends the target (path and query) of request `index` of a batch to `out`.
using BatchTarget = std::function<void(std::size_t index, std::string& out)>;

// Shared by any number of threads: each request takes an idle connection to its endpoint (or
// opens one) and hands it back when the answer allows.
class LoopbackHttpClient {
 public:
  // With a `gate`, every new connection is put to it after it was made and before a byte goes
  // out on it, and a batch's listener once before the batch: a refusal fails the request as a
  // connect failure with the gate's words.
  explicit LoopbackHttpClient(LoopbackLimits limits = {}, std::shared_ptr<const ControllerGate> gate = nullptr)
      : limits_(limits), gate_(std::move(gate)) {}

  // One request; `timeout` bounds all of it (zero or less: no bound). A request that fails on a
  // reused connection before any byte of its answer came back (the core restarted and closed
  // it meanwhile) is sent once more on a new connection.
  std::expected<ControllerReply, TransportError> perform(const LoopbackEndpoint& endpoint, HttpMethod method,
                                                         const std::optional<std::string>& authorization,
                                                         const std::optional<std::string>& json_body,
                                                         std::chrono::milliseconds timeout);

  // `count` GET requests to `endpoint` (its target unused; `target` gives each request's), all
  // sent at once from the calling thread over non-blocking connections: a request goes out on a
  // connection whose answer is in where there is one, else on a new one, so every request is in
  // flight at the same moment (the controller serves one request at a time on a connection).
  // Each request's `timeout` runs from its send; the answers come back in the order of the
  // requests. `on_answer`, when given, is called with the number ended so far, each time one ends.
  // A request that finds its connection closed by the core (keep-alive dropped) before any of its
  // answer came back goes out once more on a new connection.
  std::vector<std::expected<ControllerReply, TransportError>> perform_batch(
      const LoopbackEndpoint& endpoint, std::size_t count, const BatchTarget& target,
      const std::optional<std::string>& authorization, std::chrono::milliseconds timeout,
      const std::function<void(std::size_t)>& on_answer = {});

 private:
  struct Connection {
    std::string key;  // address and port
    platform::BlockingStream stream;
  };
  std::optional<Connection> take_idle(const std::string& key);
  void park(Connection connection);

  LoopbackLimits limits_;
  std::shared_ptr<const ControllerGate> gate_;
  std::mutex mutex_;
  std::vector<Connection> idle_;
};

}  // namespace pelio
