#include "core/loopback_http.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace pelio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool is_decimal_octet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// 127.x.y.z written as four plain decimals: other spellings ("127.1", "0x7f.0.0.1", leading
// zeros) mean different things to different parsers, so they go to the general client.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::string_view first;
  while (true) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    if (!is_decimal_octet(part)) return false;
    if (parts++ == 0) first = part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list `value` holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (ascii_iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string request_bytes(const LoopbackEndpoint& endpoint, HttpMethod method,
                          const std::optional<std::string>& authorization, const std::optional<std::string>& body) {
  std::string out;
  out.reserve(128 + endpoint.target.size() + (authorization ? authorization->size() : 0) + (body ? body->size() : 0));
  out.append(http_method_name(method)).append(" ").append(endpoint.target).append(" HTTP/1.1\r\nHost: ");
  out.append(endpoint.host).append("\r\nAccept: */*\r\n");
  if (authorization) out.append("Authorization: ").append(*authorization).append("\r\n");
  if (body) {
    out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  out.append("\r\n");
  if (body) out.append(*body);
  return out;
}

// Why a request failed. `head_done`: the final status line and headers had arrived, so the
// failure is the body's. `retry`: nothing of the answer arrived on a reused connection.
struct Failure {
  std::string text;
  bool timeout = false;
  bool connect = false;
  bool retry = false;
  bool end_of_stream = false;  // the peer closed its side cleanly
};

// Reads one answer from a connection, through a buffer that may start with nothing and ends
// holding whatever the peer sent after the answer.
class AnswerReader {
 public:
  AnswerReader(platform::BlockingStream& stream, const LoopbackLimits& limits, Clock::time_point deadline,
               milliseconds timeout, bool reused)
      : stream_(stream), limits_(limits), deadline_(deadline), timeout_(timeout), reused_(reused) {}

  // The answer; `reusable` tells whether the connection may carry another request.
  std::expected<ControllerReply, Failure> read(bool& reusable) {
    reusable = false;
    ControllerReply reply;
    // Informational answers (100 Continue, 103 Early Hints) come before the real one.
    for (;;) {
      auto status = read_status_line();
      if (!status) return std::unexpected(std::move(status.error()));
      auto headers = read_headers();
      if (!headers) return std::unexpected(std::move(headers.error()));
      if (*status == 101) return std::unexpected(Failure{"the controller switched protocols", false, false, false});
      if (*status >= 200) {
        reply.status = *status;
        break;
      }
    }
    auto body = read_body(reply.status);
    if (!body) {
      reply.body_error = std::move(body.error().text);
      return reply;
    }
    reply.body = std::move(*body);
    reusable = !close_ && pos_ == buffer_.size();
    return reply;
  }

 private:
  // Reads more bytes into the buffer.
  std::expected<void, Failure> fill() {
    // What was consumed goes before more is read, so the buffer never holds more than the part of
    // a line or a chunk still being read and one read's worth: a peer that keeps sending cannot
    // make it grow with the whole answer.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    if (timeout_.count() > 0) {
      const auto left = std::chrono::ceil<milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return std::unexpected(timed_out());
      // Narrowed only when the wait left is clearly shorter than the one set (a wait may run
      // past the deadline by that slack): a request whose answer comes in one read soon after
      // its send never changes the socket's time-out, which would cost two system calls here
      // and two more to restore it for the next request.
      if (stream_.timeout().count() == 0 || left + narrowing_slack < stream_.timeout()) {
        if (auto set = stream_.set_timeout(left); !set) return std::unexpected(Failure{set.error().message()});
      }
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + read_size);
    auto got = stream_.read_some(buffer_.data() + old, read_size);
    buffer_.resize(old + (got ? *got : 0));
    if (!got) {
      if (got.error() == std::errc::timed_out) return std::unexpected(timed_out());
      return std::unexpected(ended(got.error().message()));
    }
    // Bytes that were on a kept connection before the request went out are no answer to it (the
    // peer sent them on its own while the connection sat idle): the request goes out again on a
    // new connection.
    if (*got > 0 && received_ == 0 && reused_ && stream_.read_arrived_before_mark()) {
      return std::unexpected(
          Failure{"the controller sent bytes on the kept connection before the request", false, false, true});
    }
    if (*got == 0) {
      Failure failure = ended({});
      failure.end_of_stream = true;
      return std::unexpected(std::move(failure));
    }
    received_ += *got;
    return {};
  }

  Failure timed_out() const {
    return Failure{"Operation timed out after " + std::to_string(timeout_.count()) + " milliseconds with " +
                       std::to_string(received_) + " bytes received",
                   true, false, false};
  }

  // The peer closed (or reset) the connection.
  Failure ended(const std::string& reason) const {
    if (received_ == 0) {
      // A kept connection the core closed while it sat idle: the request is sent again.
      return Failure{reason.empty() ? "Empty reply from server" : "Recv failure: " + reason, false, false, reused_};
    }
    return Failure{reason.empty() ? "the controller closed the connection in the middle of its answer"
                                  : "Recv failure: " + reason};
  }

  // The next line of the head without its line end; bare LF ends a line too.
  std::expected<std::string_view, Failure> line() {
    for (;;) {
      const auto end = buffer_.find('\n', pos_);
      if (end != std::string::npos) {
        head_bytes_ += end + 1 - pos_;
        if (head_bytes_ > limits_.max_head_bytes) return std::unexpected(head_too_large());
        std::string_view text(buffer_.data() + pos_, end - pos_);
        pos_ = end + 1;
        if (text.ends_with('\r')) text.remove_suffix(1);
        return text;
      }
      if (head_bytes_ + (buffer_.size() - pos_) > limits_.max_head_bytes) return std::unexpected(head_too_large());
      if (auto more = fill(); !more) return std::unexpected(std::move(more.error()));
    }
  }

  Failure head_too_large() const {
    return Failure{"the controller's answer has a header block past " + std::to_string(limits_.max_head_bytes) +
                   " bytes"};
  }

  std::expected<int, Failure> read_status_line() {
    auto text = line();
    if (!text) return std::unexpected(std::move(text.error()));
    // "HTTP/1.x SSS reason"
    const std::string_view status_line = *text;
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
        (status_line[7] != '0' && status_line[7] != '1') || (status_line.size() > 12 && status_line[12] != ' ')) {
      return std::unexpected(Failure{"the controller's answer is not HTTP/1.x"});
    }
    int status = 0;
    for (const char c : status_line.substr(9, 3)) {
      if (c < '0' || c > '9') return std::unexpected(Failure{"the controller's answer has no status code"});
      status = status * 10 + (c - '0');
    }
    if (status < 100) return std::unexpected(Failure{"the controller's answer has no status code"});
    // An HTTP/1.0 server closes after each answer.
    http10_ = status_line[7] == '0';
    return status;
  }

  std::expected<void, Failure> read_headers() {
    content_length_.reset();
    chunked_ = false;
    close_ = http10_;
    bool transfer_encoding = false;
    for (;;) {
      auto text = line();
      if (!text) return std::unexpected(std::move(text.error()));
      if (text->empty()) break;
      const auto colon = text->find(':');
      // A name with white space (or a folded continuation line) is read differently by
      // different parsers; nothing the controller sends has one.
      if (colon == std::string_view::npos || colon == 0 || text->substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
        return std::unexpected(Failure{"the controller's answer has a malformed header line"});
      }
      const auto name = text->substr(0, colon);
      const auto value = trim(text->substr(colon + 1));
      if (ascii_iequals(name, "Content-Length")) {
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (value.empty() || error != std::errc{} || end != value.data() + value.size() ||
            (content_length_ && *content_length_ != length)) {
          return std::unexpected(Failure{"the controller's answer has an invalid Content-Length"});
        }
        content_length_ = length;
      } else if (ascii_iequals(name, "Transfer-Encoding")) {
        if (transfer_encoding || !ascii_iequals(value, "chunked")) {
          return std::unexpected(Failure{"the controller's answer has a transfer coding this client does not read"});
        }
        transfer_encoding = chunked_ = true;
      } else if (ascii_iequals(name, "Connection")) {
        if (has_token(value, "close")) close_ = true;
      }
    }
    // A length beside chunked framing is a sign of a confused peer: read the chunks, then close.
    if (chunked_ && content_length_) close_ = true;
    return {};
  }

  Failure extensions_too_large() const {
    return Failure{"the controller's answer has chunk extensions past " + std::to_string(limits_.max_head_bytes) +
                   " bytes"};
  }

  Failure too_large() const {
    return Failure{"the controller's answer has a body past " + std::to_string(limits_.max_body_bytes) + " bytes"};
  }

  // Takes up to `wanted` buffered bytes (reading when none are buffered) into `body`.
  std::expected<void, Failure> take(std::string& body, std::size_t wanted) {
    if (pos_ == buffer_.size()) {
      if (auto more = fill(); !more) return std::unexpected(std::move(more.error()));
    }
    const std::size_t count = std::min(wanted, buffer_.size() - pos_);
    body.append(buffer_, pos_, count);
    pos_ += count;
    return {};
  }

  std::expected<std::string, Failure> read_body(int status) {
    std::string body;
    if (status == 204 || status == 304) return body;
    if (chunked_) return read_chunks();
    if (content_length_) {
      if (*content_length_ > limits_.max_body_bytes) return std::unexpected(too_large());
      const auto length = static_cast<std::size_t>(*content_length_);
      // The declared length is the peer's word: memory grows with what actually arrives.
      body.reserve(std::min<std::size_t>(length, 1024 * 1024));
      while (body.size() < length) {
        if (auto got = take(body, length - body.size()); !got) {
          return std::unexpected(got.error().timeout ? std::move(got.error())
                                                     : Failure{"transfer closed with " +
                                                               std::to_string(length - body.size()) +
                                                               " bytes remaining to read"});
        }
      }
      return body;
    }
    // No framing: the body runs to the end of the connection.
    close_ = true;
    for (;;) {
      body.append(buffer_, pos_);
      pos_ = buffer_.size();
      if (body.size() > limits_.max_body_bytes) return std::unexpected(too_large());
      auto more = fill();
      if (!more) {
        if (more.error().end_of_stream) return body;
        return std::unexpected(std::move(more.error()));
      }
    }
  }

  std::expected<std::string, Failure> read_chunks() {
    std::string body;
    const auto bad_chunk = [] { return Failure{"the controller's answer has an invalid chunk size"}; };
    for (;;) {
      // The size line counts against the head bound: an endless one must not grow the buffer.
      head_bytes_ = 0;
      auto text = line();
      if (!text) return std::unexpected(std::move(text.error()));
      const auto extension = text->find(';');
      // Extensions carry nothing this client reads: all of them together stay within the head
      // bound, so a peer cannot make an answer of tiny chunks with huge extensions run forever.
      if (extension != std::string_view::npos) {
        extension_bytes_ += text->size() - extension;
        if (extension_bytes_ > limits_.max_head_bytes) return std::unexpected(extensions_too_large());
      }
      auto digits = trim(text->substr(0, extension));
      std::uint64_t size = 0;
      // Sixteen hex digits already pass any cap; more is an overflow.
      if (digits.empty() || digits.size() > 15) return std::unexpected(bad_chunk());
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (error != std::errc{} || end != digits.data() + digits.size()) return std::unexpected(bad_chunk());
      if (size == 0) break;
      if (size > limits_.max_body_bytes - body.size()) return std::unexpected(too_large());
      const std::size_t target = body.size() + static_cast<std::size_t>(size);
      while (body.size() < target) {
        if (auto got = take(body, target - body.size()); !got) return std::unexpected(std::move(got.error()));
      }
      auto crlf = line();
      if (!crlf) return std::unexpected(std::move(crlf.error()));
      if (!crlf->empty()) return std::unexpected(bad_chunk());
    }
    // Trailer fields, up to the blank line.
    head_bytes_ = 0;
    for (;;) {
      auto text = line();
      if (!text) return std::unexpected(std::move(text.error()));
      if (text->empty()) return body;
    }
  }

  static constexpr std::size_t read_size = 16 * 1024;
  static constexpr milliseconds narrowing_slack{10};

  platform::BlockingStream& stream_;
  const LoopbackLimits& limits_;
  Clock::time_point deadline_;
  milliseconds timeout_;
  bool reused_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t received_ = 0;
  std::size_t head_bytes_ = 0;
  std::size_t extension_bytes_ = 0;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  bool close_ = false;
  bool http10_ = false;
};

}  // namespace

const char* http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !ascii_iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto authority_end = url.find_first_of("/?#");
  const auto authority = url.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
  LoopbackEndpoint endpoint;
  std::string_view port_text;
  if (authority.starts_with("[::1]")) {
    endpoint.address = "::1";
    if (authority.size() > 5) {
      if (authority[5] != ':') return std::nullopt;
      port_text = authority.substr(6);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (!is_loopback_ipv4(host)) return std::nullopt;
    endpoint.address = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535 ||
        port_text.size() > 5) {
      return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '#') return std::nullopt;
  }
  endpoint.host = std::string(authority);
  endpoint.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return endpoint;
}

std::optional<LoopbackHttpClient::Connection> LoopbackHttpClient::take_idle(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->key != key) continue;
    Connection connection = std::move(*it);
    idle_.erase(std::next(it).base());
    return connection;
  }
  return std::nullopt;
}

void LoopbackHttpClient::park(Connection connection) {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= limits_.max_idle) idle_.erase(idle_.begin());
  idle_.push_back(std::move(connection));
}

std::expected<ControllerReply, TransportError> LoopbackHttpClient::perform(
    const LoopbackEndpoint& endpoint, HttpMethod method, const std::optional<std::string>& authorization,
    const std::optional<std::string>& json_body, std::chrono::milliseconds timeout) {
  const bool bounded = timeout.count() > 0;
  const auto deadline = bounded ? Clock::now() + timeout : Clock::time_point::max();
  const std::string key = endpoint.address + " " + std::to_string(endpoint.port);
  const std::string request = request_bytes(endpoint, method, authorization, json_body);
  for (int attempt = 0;; ++attempt) {
    // A kept connection is not looked at before it carries the request (a system call on every
    // poll): one the peer closed while idle fails before any answer, and bytes it sent on its
    // own are told apart by their time of arrival (AnswerReader); either way the request goes
    // out once more on a new connection.
    std::optional<Connection> connection = attempt == 0 ? take_idle(key) : std::nullopt;
    const bool reused = connection.has_value();
    if (reused) {
      if (auto set = connection->stream.set_timeout(timeout); !set) {
        connection.reset();
        continue;
      }
    } else {
      const auto left = bounded ? std::chrono::ceil<milliseconds>(deadline - Clock::now()) : milliseconds(0);
      if (bounded && left.count() <= 0) {
        return std::unexpected(TransportError{"Connection timed out after " + std::to_string(timeout.count()) +
                                                  " milliseconds",
                                              true, true});
      }
      auto stream = platform::BlockingStream::connect(endpoint.address, endpoint.port, left);
      if (!stream) {
        const bool timed_out = stream.error() == std::errc::timed_out;
        return std::unexpected(TransportError{
            timed_out ? "Connection timed out after " + std::to_string(timeout.count()) + " milliseconds"
                      : "Failed to connect to " + endpoint.address + " port " + std::to_string(endpoint.port) + ": " +
                            stream.error().message(),
            timed_out, true});
      }
      // Restore the whole request's bound for the reads; the connect used what was left of it.
      if (auto set = stream->set_timeout(timeout); !set) {
        return std::unexpected(TransportError{set.error().message(), false, true});
      }
      connection = Connection{key, std::move(*stream)};
    }
    connection->stream.mark_sent();
    if (auto sent = connection->stream.send_all(request); !sent) {
      if (reused && sent.error() != std::errc::timed_out) continue;  // closed while idle
      const bool timed_out = sent.error() == std::errc::timed_out;
      return std::unexpected(TransportError{
          timed_out ? "Operation timed out after " + std::to_string(timeout.count()) + " milliseconds with 0 bytes received"
                    : "Send failure: " + sent.error().message(),
          timed_out, false});
    }
    AnswerReader reader(connection->stream, limits_, deadline, timeout, reused);
    bool reusable = false;
    auto reply = reader.read(reusable);
    if (!reply) {
      if (reply.error().retry && attempt == 0) continue;
      return std::unexpected(TransportError{std::move(reply.error().text), reply.error().timeout, false});
    }
    if (reusable) park(std::move(*connection));
    return std::move(*reply);
  }
}

}  // namespace pelio
