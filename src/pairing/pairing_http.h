#pragma once
// The pairing server's HTTP side: reading one request from a peer (with a deadline and size caps,
// before the session is looked at), answering it against the session slot, and writing the reply
// byte for byte (the CORS headers in their fixed order).
//
// A phone pairs in two requests (pairing_exchange.h): POST "/pairing/exchange" with its hello,
// answered with the TV's share and proof, then POST "/pairing/finish" with its own proof and the
// account sealed under the agreed key. The account never travels in the clear, and no request
// carries the code.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/pairing_session.h"
#include "platform/tcp_socket.h"

namespace pelio {

struct PairingRequestLimits {
  std::size_t max_head_bytes = 8 * 1024;
  // Connections served at once, from all peers and from any one peer address. A connection beyond
  // one address's share is closed at once. When all places are taken, a place of the address that
  // holds the most gives way to the new connection (of those, the address that reconnected most
  // often in the last few seconds, then the place that has sat longest without a whole request:
  // idle, half sent, or lingering after its reply), so neighbours holding or churning connections
  // from many addresses cannot keep a phone out: a new address always gets a place and keeps it.
  std::size_t max_connections = 16;
  std::size_t max_connections_per_peer = 4;
  // Code, token and e-mail: a few kilobytes at most even for a long token.
  std::size_t max_body_bytes = 64 * 1024;
  // The whole request (head and body) must have arrived by then.
  std::chrono::milliseconds read_timeout{3000};
  // The head must have arrived by then; it is also as long as a connection may stay idle. A phone
  // sends its head in one packet, so a short wait costs it nothing and frees a place held by a
  // peer that sends nothing, or a byte at a time.
  std::chrono::milliseconds head_timeout{1000};
};

struct PairingRequest {
  std::string method;
  std::string target;  // exactly as sent, query string included
  std::string body;
  // The body could not be read: a read failure or time-out, a body above the cap, a framing this
  // server does not take (chunked), or bytes that are not UTF-8.
  bool body_unreadable = false;
  // The Origin header a browser sends with a page's request; none from other clients.
  std::optional<std::string> origin;
  // The address the request came from.
  std::string peer;
};

// Whether `origin` is one of the application's own pages: the desktop and phone web views
// ("pelio://localhost", "http(s)://pelio.localhost") and the loopback bridge of `pelio --serve`
// (http://127.0.0.1:PORT or http://localhost:PORT). Only they get cross-origin grants; a page
// of any other origin is refused before its request touches the session.
bool pairing_origin_allowed(std::string_view origin);

enum class RequestReadFailure {
  Gone,       // the peer closed or went silent before a whole head arrived: nothing to answer
  Malformed,  // not an HTTP request this server understands: 400 without a body
};

// Reads one request. Answers "100 Continue" itself when the peer waits for it.
std::expected<PairingRequest, RequestReadFailure> read_pairing_request(platform::TcpConnection& connection,
                                                                       const PairingRequestLimits& limits);

struct PairingReply {
  int status = 200;
  std::optional<std::string> content_type;
  bool cors = false;  // a reply a page may read: set for every reply to the application's own pages
  std::string body;
  // The request's own origin, granted in the CORS headers; empty: no CORS headers at all.
  std::string cors_origin;
};

// Answers one request against the slot: a foreign Origin first (403), then the session checks,
// then the route. Takes the slot's lock only for the answer itself, never while talking to the
// peer.
PairingReply handle_pairing_request(const PairingRequest& request, SessionSlot& slot,
                                    std::chrono::steady_clock::time_point now);

// The reply as sent: status line, Content-Type, the three CORS headers (when granted), then the
// framing headers.
std::string pairing_reply_bytes(const PairingReply& reply);

// The value of header `name` (in any case) in `head` (a status or request line, then header lines,
// CR LF between them), without the spaces around it; empty when there is none.
std::string_view http_header_value(std::string_view head, std::string_view name);

}  // namespace pelio
