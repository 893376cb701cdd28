/*
 * Listens on a loopback port and serves HTTP proxy requests, CONNECT tunnels and SOCKS5 on it,
 * telling them apart by the first byte. An accept thread starts a detached thread for each client;
 * that thread reads the handshake through Session into one common Request. From there the path is
 * the same for all three: answer the connectivity check locally, refuse what is not loopback,
 * dial, ask the state for a route, journal and register the connection, then relay until both
 * sides end. The route only labels the connection; the dial goes straight to the destination.
 */
#include "mixed_inbound.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connection_table.h"
#include "core_state.h"
#include "journal.h"
#include "loopback.h"
#include "output.h"
#include "pelio/build_settings.h"

namespace pelio::core_double {
namespace {

// Checked before each read of up to 4096 bytes, so a buffer can end slightly above it: 65536 bytes
// still pass and may grow to 69632.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr auto dial_timeout = std::chrono::seconds(10);

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a write to a closed peer into an error return instead of a SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}
bool send_all(int fd, const std::string& data) { return send_all(fd, data.data(), data.size()); }

// False when the peer closes early, on an error, or when the socket's receive time-out runs out;
// the bytes read until then are lost to the caller.
bool read_exact(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Expects the host without brackets, as split_authority returns it. Sixteen bytes hold an address
// of either family.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// "host:port" or "[v6]:port"; the port falls back to `default_port` when not written.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(const std::string& authority,
                                                                      std::optional<std::uint16_t> default_port) {
  std::string host;
  std::string port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port text starts two places after the bracket.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon rfind gives npos, and substr(0, npos) is then the whole text.
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // "host" and "host:" both land here. A caller that passes no default thereby demands a written
  // port.
  if (port_text.empty()) {
    if (!default_port) return std::nullopt;
    return std::pair{host, *default_port};
  }
  // Digits only and at most five of them, so stoi sees no more than 99999 and cannot throw; the
  // range check below then drops 0 and anything above 65535.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int port = std::stoi(port_text);
  if (port <= 0 || port > 65535) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

struct Peer {
  std::string ip;
  std::uint16_t port = 0;
};

Peer peer_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  Peer peer;
  if (address.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    peer.port = ntohs(sin->sin_port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    peer.port = ntohs(sin6->sin6_port);
  }
  peer.ip = text;
  return peer;
}

// What a client asked the mixed port for.
struct Request {
  std::string type;  // "HTTP", "HTTP Connect", "Socks5"
  std::string host;
  std::uint16_t port = 0;
  // For CONNECT these are bytes that came in the same reads as the head; for plain HTTP the
  // rewritten head plus whatever part of the body was already read. SOCKS5 leaves it empty because
  // its reader takes exact lengths.
  std::string forward;  // bytes to send to the destination first
  std::string method;   // absolute-form HTTP only
  std::string path;     // absolute-form HTTP only: path and query
};

// The connectivity check the client's build names (the address its readiness probe fetches
// through the core, and delay tests use when the caller names none). Through a real core the
// outside network answers it with 204; the stand-in carries loopback only, so it gives that
// answer itself for this one address, and a connect in development does not wait out every
// probe attempt. Nothing is forwarded for it. A check named through PELIO_DELAY_TEST_URL is
// not this address: such a test server is reached as any other destination.
struct ConnectivityCheck {
  std::string host;  // lower case, without brackets
  std::uint16_t port = 0;
  std::string path;  // path and query, at least "/"

  bool is_destination(const std::string& name, std::uint16_t to) const {
    // An empty host marks a check that could not be parsed, and then no destination matches. The
    // host is already lower case, so only the asked name is converted.
    return !host.empty() && to == port && lower(name) == host;
  }
  bool is_path(const std::string& target) const { return target == path; }
};

// Only an http:// address can be answered without its server's certificate.
ConnectivityCheck parse_connectivity_check(std::string_view url) {
  ConnectivityCheck check;
  const std::string text(url);
  // Returning the untouched check leaves its host empty, which switches the local answer off.
  if (lower(text.substr(0, 7)) != "http://") return check;
  const std::string after_scheme = text.substr(7);
  const auto path_start = after_scheme.find_first_of("/?#");
  std::string path = path_start == std::string::npos ? "/" : after_scheme.substr(path_start);
  if (const auto fragment = path.find('#'); fragment != std::string::npos) path.erase(fragment);
  if (path.empty() || path.starts_with('?')) path.insert(path.begin(), '/');
  const auto authority = split_authority(after_scheme.substr(0, path_start), 80);
  if (!authority) return check;
  check.host = lower(authority->first);
  check.port = authority->second;
  check.path = path;
  return check;
}

const ConnectivityCheck& connectivity_check() {
  // Parsed on the first call only; the language makes the initialisation of a local static safe
  // when several session threads arrive at once.
  static const ConnectivityCheck check = parse_connectivity_check(build_settings::default_delay_test_url);
  return check;
}

// The method and the path of an origin-form or absolute-form request line.
std::pair<std::string, std::string> method_and_path(const std::string& head) {
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  // A request line needs two separate spaces. "GET /" has one, so both searches find the same
  // place and the result is a pair of empty strings, which answer_check_request turns into a 404.
  if (first_space == std::string::npos || last_space == first_space) return {};
  std::string target = line.substr(first_space + 1, last_space - first_space - 1);
  if (lower(target.substr(0, 7)) == "http://") {
    const auto path_start = target.find_first_of("/?", 7);
    target = path_start == std::string::npos ? "/" : target.substr(path_start);
    if (target.starts_with('?')) target.insert(target.begin(), '/');
  }
  return {line.substr(0, first_space), target};
}

// Reads a request head from a tunnel whose first bytes are `data`; nothing when the client
// closes first or sends more than a head may hold.
std::optional<std::string> read_tunnel_head(int fd, std::string data) {
  char buffer[4096];
  // If the bytes passed in already hold a whole head, nothing is read. Waiting for more would
  // stall, because the client is itself waiting for the answer.
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > max_head_bytes) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// The answer to one request for the connectivity check's host: 204 for its address, 404 for
// any other path there (the stand-in knows nothing else of that server).
void answer_check_request(int fd, const std::string& method, const std::string& path) {
  // The path must match exactly, query included. Neither answer reads a request body, and both
  // announce that the connection closes.
  if ((method == "GET" || method == "HEAD") && connectivity_check().is_path(path)) {
    send_all(fd, std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    return;
  }
  const std::string body = "the stand-in core answers only the connectivity check at this address\n";
  send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The client's side of the handshake. It borrows the descriptor and does not close it; that is
// left to the accept loop's thread. The readers send any error answer themselves, so a caller that
// gets nullopt only has to return. Where the client hung up or ran into the time-out there is no
// answer at all.
class Session {
 public:
  Session(int fd) : fd_(fd) {}

  // Reads the HTTP head; nullopt (after answering the client) when it cannot be served.
  std::optional<Request> read_http() {
    std::string data;
    std::size_t end = std::string::npos;
    char buffer[4096];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > max_head_bytes) return fail_http(431, "request head too large");
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = data.substr(0, end);
    // What follows the blank line is already out of the socket, so it has to travel on in the
    // request's forward bytes or the destination would miss it.
    const std::string rest = data.substr(end + 4);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Pushes at least one entry even for an empty head, which is what makes lines.front() valid
    // below.
    while (start <= head.size()) {
      const auto eol = head.find("\r\n", start);
      lines.push_back(head.substr(start, eol == std::string::npos ? std::string::npos : eol - start));
      if (eol == std::string::npos) break;
      start = eol + 2;
    }
    const std::string& request_line = lines.front();
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    // The target is what lies between the first and the last space, so the two must be different
    // ones.
    if (first_space == std::string::npos || last_space == first_space) return fail_http(400, "malformed request line");
    const std::string method = request_line.substr(0, first_space);
    const std::string target = request_line.substr(first_space + 1, last_space - first_space - 1);
    const std::string version = request_line.substr(last_space + 1);

    Request request;
    if (method == "CONNECT") {
      // A CONNECT target has no default port: "example.com" alone is answered with 400.
      const auto authority = split_authority(target, std::nullopt);
      if (!authority) return fail_http(400, "malformed CONNECT target");
      request.type = "HTTP Connect";
      request.host = authority->first;
      request.port = authority->second;
      request.forward = rest;
      return request;
    }
    // An origin-form line such as "GET / HTTP/1.1" names no destination here and is refused, even
    // if a Host header is present.
    if (lower(target.substr(0, 7)) != "http://") return fail_http(400, "the proxy takes absolute-form http:// requests");
    const std::string after_scheme = target.substr(7);
    const auto path_start = after_scheme.find_first_of("/?");
    const std::string authority_text = after_scheme.substr(0, path_start);
    std::string path = path_start == std::string::npos ? "/" : after_scheme.substr(path_start);
    if (path.starts_with('?')) path = "/" + path;
    const auto authority = split_authority(authority_text, 80);
    if (!authority) return fail_http(400, "malformed request target");
    // The origin server gets an origin-form request without the proxy's own headers, and
    // closes the connection after its answer, which ends the relay.
    std::string forwarded = method + " " + path + " " + version + "\r\n";
    bool has_host = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].find(':');
      const std::string name = lower(lines[i].substr(0, colon));
      // Besides the proxy's own headers, the client's wishes about keeping the connection go too,
      // since a single "Connection: close" is added after the loop.
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") {
        continue;
      }
      if (name == "host") has_host = true;
      forwarded += lines[i] + "\r\n";
    }
    // The authority is used as it was written, port included, so the origin server sees the name
    // the client asked for.
    if (!has_host) forwarded += "Host: " + authority_text + "\r\n";
    forwarded += "Connection: close\r\n\r\n";
    request.type = "HTTP";
    request.host = authority->first;
    request.port = authority->second;
    // The body's first bytes must come directly after the new head; relay carries the remainder
    // from the socket.
    request.forward = forwarded + rest;
    request.method = method;
    request.path = path;
    return request;
  }

  // SOCKS5 greeting and CONNECT request; nullopt (after answering) when it cannot be served.
  std::optional<Request> read_socks5() {
    // The version byte and the number of methods. The version is not tested again, as serve chose
    // this reader because that byte was 5.
    unsigned char greeting[2];
    if (!read_exact(fd_, greeting, 2)) return std::nullopt;
    std::vector<unsigned char> methods(greeting[1]);
    if (!methods.empty() && !read_exact(fd_, methods.data(), methods.size())) return std::nullopt;
    const bool no_auth = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
    // 0x00 accepts "no authentication", 0xFF tells the client that none of its methods will do.
    // Without 0x00 in the client's list the session ends after this reply.
    const unsigned char choice[2] = {0x05, static_cast<unsigned char>(no_auth ? 0x00 : 0xFF)};
    send_all(fd_, reinterpret_cast<const char*>(choice), 2);
    if (!no_auth) return std::nullopt;
    // Version, command, a reserved byte and the address type, which decides how many bytes come
    // next.
    unsigned char header[4];
    if (!read_exact(fd_, header, 4) || header[0] != 0x05) return std::nullopt;
    Request request;
    request.type = "Socks5";
    char text[INET6_ADDRSTRLEN] = {};
    switch (header[3]) {
      case 0x01: {
        unsigned char address[4];
        if (!read_exact(fd_, address, 4)) return std::nullopt;
        inet_ntop(AF_INET, address, text, sizeof text);
        request.host = text;
        break;
      }
      case 0x03: {
        unsigned char length = 0;
        if (!read_exact(fd_, &length, 1)) return std::nullopt;
        // The length is a single byte, so a name has at most 255. An empty name gets through here
        // and is turned down later as not loopback.
        std::string name(length, '\0');
        if (length > 0 && !read_exact(fd_, name.data(), length)) return std::nullopt;
        request.host = name;
        break;
      }
      case 0x04: {
        unsigned char address[16];
        if (!read_exact(fd_, address, 16)) return std::nullopt;
        inet_ntop(AF_INET6, address, text, sizeof text);
        request.host = text;
        break;
      }
      default: socks_reply(0x08); return std::nullopt;  // address type not supported
    }
    unsigned char port[2];
    if (!read_exact(fd_, port, 2)) return std::nullopt;
    // The port comes high byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
    request.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
    // Tested only after the address and port were read, so the request has been consumed whole
    // before the refusal is sent.
    if (header[1] != 0x01) {
      socks_reply(0x07);  // only CONNECT
      return std::nullopt;
    }
    return request;
  }

  // Returns nullopt so that a reader can answer and give up in one return statement. The status
  // must be one of the table's, because at() throws for others.
  std::nullopt_t fail_http(int status, const std::string& message) {
    static const std::map<int, std::string> reasons{{400, "Bad Request"},      {403, "Forbidden"},
                                                    {431, "Request Header Fields Too Large"},
                                                    {502, "Bad Gateway"},      {504, "Gateway Timeout"}};
    const std::string body = message + "\n";
    send_all(fd_, "HTTP/1.1 " + std::to_string(status) + " " + reasons.at(status) +
                      "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    return std::nullopt;
  }

  // A SOCKS5 reply; `bound` is the outgoing socket on success.
  void socks_reply(unsigned char code, int bound = -1) {
    // Built from a list of characters, so the zero bytes stay part of the string; a plain C string
    // would end at the first one.
    std::string reply{'\x05', static_cast<char>(code), '\x00'};
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (bound >= 0 && ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.ss_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
      reply.push_back('\x04');
      reply.append(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      // Copied raw: a sockaddr already holds the port in network order, as the reply needs it.
      reply.append(reinterpret_cast<const char*>(&sin6->sin6_port), 2);
    } else if (bound >= 0 && address.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
      reply.push_back('\x01');
      reply.append(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      reply.append(reinterpret_cast<const char*>(&sin->sin_port), 2);
    } else {
      // Address type 1, four zero bytes of address and two of port, used for errors and when there
      // is no outgoing socket. The explicit length of 7 keeps the zeros.
      reply.append("\x01\x00\x00\x00\x00\x00\x00", 7);
    }
    send_all(fd_, reply);
  }

 private:
  int fd_;
};

// Copies both ways until both sides are done or the connection is closed from outside.
void relay(int client, int remote, TrackedConnection& connection, ConnectionTable& table) {
  bool client_open = true;
  bool remote_open = true;
  char buffer[16 * 1024];
  while (client_open || remote_open) {
    pollfd fds[2];
    nfds_t count = 0;
    // A side that has ended is left out of the set. At end of stream it would count as readable
    // all the time and the loop would spin.
    if (client_open) fds[count++] = pollfd{client, POLLIN, 0};
    if (remote_open) fds[count++] = pollfd{remote, POLLIN, 0};
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool from_client = fds[i].fd == client;
      const int to = from_client ? remote : client;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means this side has finished sending. Only the write half of the other socket
      // is shut, so the peer learns of the end while its own answer can still flow back; the loop
      // stops once both directions have ended. An error ends both at once.
      if (got <= 0) {
        if (got < 0) return;
        ::shutdown(to, SHUT_WR);
        (from_client ? client_open : remote_open) = false;
        continue;
      }
      // Waits until the other side has taken the whole block, so a slow receiver also holds back
      // reading. Bytes are counted only once they have been sent.
      if (!send_all(to, buffer, static_cast<std::size_t>(got))) return;
      if (from_client) {
        table.count_upload(connection, static_cast<std::uint64_t>(got));
      } else {
        table.count_download(connection, static_cast<std::uint64_t>(got));
      }
    }
  }
}

}  // namespace

MixedInbound::~MixedInbound() { stop(); }

// Drops the old listener before trying the new port. Port 0 therefore means "do not listen", and
// after a failure the object is stopped with port() at 0, so a later attempt for the same port is
// not mistaken for one already done.
std::expected<std::uint16_t, std::string> MixedInbound::listen(std::uint16_t port) {
  stop();
  if (port == 0) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    // The text is taken before close, which may change errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + error);
  }
  std::lock_guard lock(mutex_);
  listen_fd_ = fd;
  port_ = port;
  // The loop gets the descriptor and port by value, so it runs without the mutex and without
  // reading members that stop resets.
  accept_thread_ = std::thread([this, fd, port] { accept_loop(fd, port); });
  return port;
}

std::uint16_t MixedInbound::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

// Takes the descriptor and thread out under the lock but joins outside it. The descriptor is
// closed only after the join; otherwise its number could be reused while the loop still accepts on
// it. A second call finds -1 and returns. Sessions already accepted go on in their own threads.
void MixedInbound::stop() {
  std::thread thread;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    fd = listen_fd_;
    listen_fd_ = -1;
    port_ = 0;
    thread = std::move(accept_thread_);
  }
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);  // wakes the accept loop
  if (thread.joinable()) thread.join();
  ::close(fd);
}

void MixedInbound::accept_loop(int listen_fd, std::uint16_t port) {
  while (true) {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A signal, or a client that left before it was accepted, does not end the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // This thread owns the client socket: serve may return from any point and the close after it
    // still runs once.
    std::thread([this, client, port] {
      serve(client, port);
      ::close(client);
    }).detach();
  }
}

void MixedInbound::serve(int client, std::uint16_t inbound_port) {
  // A client that never finishes its handshake does not hold a thread forever.
  timeval handshake_timeout{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &handshake_timeout, sizeof handshake_timeout);
  sockaddr_storage source_address{};
  socklen_t source_length = sizeof source_address;
  ::getpeername(client, reinterpret_cast<sockaddr*>(&source_address), &source_length);
  const Peer source = peer_of(source_address);

  unsigned char first = 0;
  // Peeking leaves the byte in the socket, so the chosen reader sees its input from the start. 5
  // is the SOCKS version, a value no HTTP method begins with. A client that closes or stays silent
  // until the time-out is dropped here.
  if (::recv(client, &first, 1, MSG_PEEK) != 1) return;
  Session session(client);
  const bool socks = first == 0x05;
  const auto request = socks ? session.read_socks5() : session.read_http();
  if (!request) return;

  const std::string destination = host_port(request->host, request->port);
  // Has to come before the loopback test, which would refuse an outside host. This branch neither
  // dials nor writes to the journal or the connection table.
  if (connectivity_check().is_destination(request->host, request->port)) {
    out_line("info", "[TCP] " + source.ip + ":" + std::to_string(source.port) + " --> " + destination +
                         " answered by the stand-in (connectivity check)");
    if (request->type == "HTTP") {
      answer_check_request(client, request->method, request->path);
      return;
    }
    // A tunnel client sends its HTTP request only after being told that the tunnel stands, so
    // success is reported first, with no socket behind it.
    if (socks) {
      session.socks_reply(0x00);
    } else {
      send_all(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
    }
    // The request may have arrived together with the CONNECT head, so reading starts from those
    // bytes.
    const auto head = read_tunnel_head(client, request->forward);
    if (!head) return;
    const auto [method, path] = method_and_path(*head);
    answer_check_request(client, method, path);
    return;
  }
  const auto address = loopback_destination(request->host, request->port);
  if (!address) {
    journal_.refused(request->type, destination);
    err_line("pelio-core-double: refused " + request->type + " to " + destination +
             ": the stand-in core forwards to loopback destinations only");
    if (socks) {
      session.socks_reply(0x02);  // not allowed by ruleset
    } else {
      session.fail_http(403, "pelio-core-double forwards to loopback destinations only");
    }
    return;
  }

  const ConnectResult dial = connect_with_timeout(*address, dial_timeout);
  if (dial.outcome != ConnectOutcome::Connected) {
    out_line("warning", "[TCP] dial DIRECT " + source.ip + ":" + std::to_string(source.port) + " --> " + destination +
                            " error: " + dial.error);
    if (socks) {
      // SOCKS5 reply codes: 5 is connection refused, 4 host unreachable, used here for the
      // time-out, and 1 a general failure.
      session.socks_reply(dial.outcome == ConnectOutcome::Refused ? 0x05 : dial.outcome == ConnectOutcome::TimedOut ? 0x04 : 0x01);
    } else {
      session.fail_http(dial.outcome == ConnectOutcome::TimedOut ? 504 : 502, "dial " + destination + ": " + dial.error);
    }
    return;
  }
  const int remote = dial.fd;
  // Tunnel clients hear of success only after the dial worked. Plain HTTP gets no line here,
  // because the origin server's own answer is the reply.
  if (socks) {
    session.socks_reply(0x00, remote);
  } else if (request->type == "HTTP Connect") {
    send_all(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
  }

  // Routing and the connection's details get a host only when the client gave a name; for an IP
  // literal it stays empty and the resolved address speaks alone.
  const bool named = !is_ip_literal(request->host);
  const Route route = state_.route(named ? request->host : std::string{}, address->ip);
  ConnectionInfo info;
  info.type = request->type;
  info.source_ip = source.ip;
  info.source_port = source.port;
  info.destination_ip = address->ip;
  info.destination_port = request->port;
  info.host = named ? request->host : std::string{};
  info.inbound_port = inbound_port;
  info.chains = route.chains;
  info.rule = route.rule;
  info.rule_payload = route.rule_payload;
  // Written before any of the client's bytes go to the destination, so whoever has the
  // destination's answer to them finds the line in place.
  journal_.connection(request->type, destination, route.rule, route.chains);
  // The details are moved away here, so the log line below reads from the route instead.
  const auto connection = table_.add(std::move(info), client, remote);
  // Chains list the last hop first, so back() is the outermost name: for node, inner group, outer
  // group it logs "outer group".
  out_line("info", "[TCP] " + source.ip + ":" + std::to_string(source.port) + " --> " + destination + " match " +
                       (route.rule.empty() ? std::string("None") : route.rule + "(" + route.rule_payload + ")") +
                       " using " + (route.chains.empty() ? std::string("DIRECT") : route.chains.back()));

  // Sent before relay starts so that it precedes anything still in the client's socket. The count
  // is of bytes forwarded, so for plain HTTP it covers the rewritten head, not the one received.
  if (!request->forward.empty() && send_all(remote, request->forward)) {
    table_.count_upload(*connection, request->forward.size());
  }
  relay(client, remote, *connection, table_);
  connection->finished();
  // The table was given both descriptors, so the entry goes before the remote socket is closed and
  // its number can be reused; the client socket is closed after serve returns.
  table_.remove(connection->id());
  ::close(remote);
}

}  // namespace pelio::core_double
