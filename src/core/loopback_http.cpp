#include "core/loopback_http.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <memory>
#include <utility>

#include "platform/nonblocking_stream.h"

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

// Appends one request to `out`.
void append_request(std::string& out, HttpMethod method, std::string_view target, std::string_view host,
                    const std::optional<std::string>& authorization, const std::optional<std::string>& body) {
  out.append(http_method_name(method)).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  out.append(host).append("\r\nAccept: */*\r\n");
  if (authorization) out.append("Authorization: ").append(*authorization).append("\r\n");
  if (body) {
    out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  out.append("\r\n");
  if (body) out.append(*body);
}

std::string request_bytes(const LoopbackEndpoint& endpoint, HttpMethod method,
                          const std::optional<std::string>& authorization, const std::optional<std::string>& body) {
  std::string out;
  out.reserve(128 + endpoint.target.size() + (authorization ? authorization->size() : 0) + (body ? body->size() : 0));
  append_request(out, method, endpoint.target, endpoint.host, authorization, body);
  return out;
}

// Why a request failed. `retry`: nothing of the answer arrived on a reused connection.
struct Failure {
  std::string text;
  bool timeout = false;
  bool connect = false;
  bool retry = false;
};

// Reads one answer from the bytes of a connection as they arrive, in whatever pieces: the same
// framing for the blocking client and for the batch that drives thousands of connections from one
// thread. It holds no more than the part of a line still incomplete and the body, so a peer that
// keeps sending cannot make it grow with more than the bounds allow.
class AnswerParser {
 public:
  enum class State { More, Done, Failed };

  explicit AnswerParser(const LoopbackLimits& limits) : limits_(&limits) {}

  // Ready for the next answer on the same connection (what it allocated is kept).
  void reset() {
    state_ = State::More;
    step_ = Step::StatusLine;
    line_.clear();
    body_.clear();
    failure_.clear();
    head_done_ = close_ = http10_ = chunked_ = false;
    status_ = 0;
    head_bytes_ = extension_bytes_ = 0;
    content_length_.reset();
    remaining_ = 0;
  }

  State state() const { return state_; }
  // The final status line and headers have arrived: a failure now is the body's.
  bool head_done() const { return head_done_; }
  int status() const { return status_; }
  // The connection carries no further request after this answer.
  bool must_close() const { return close_; }
  const std::string& failure() const { return failure_; }
  std::string take_body() { return std::move(body_); }

  // Reads from `data` until the answer is complete or has failed; the count of bytes it took.
  std::size_t feed(std::string_view data) {
    const std::size_t size = data.size();
    while (state_ == State::More && !data.empty()) {
      switch (step_) {
        case Step::Body: {
          const std::size_t count = std::min<std::size_t>(remaining_, data.size());
          body_.append(data.data(), count);
          data.remove_prefix(count);
          remaining_ -= count;
          if (remaining_ == 0) state_ = State::Done;
          break;
        }
        case Step::ChunkData: {
          const std::size_t count = std::min<std::size_t>(remaining_, data.size());
          body_.append(data.data(), count);
          data.remove_prefix(count);
          remaining_ -= count;
          if (remaining_ == 0) step_ = Step::ChunkEnd;
          break;
        }
        case Step::ToEnd:
          body_.append(data);
          data = {};
          if (body_.size() > limits_->max_body_bytes) fail(too_large());
          break;
        default: {
          auto text = next_line(data);
          if (!text) break;  // more bytes wanted, or failed
          on_line(*text);
          break;
        }
      }
    }
    return size - data.size();
  }

  // The peer closed its side: the answer that runs to the end of the stream is complete; any
  // other one failed. `received`: bytes of this answer that arrived before.
  void end_of_stream(std::size_t received) {
    if (state_ != State::More) return;
    if (step_ == Step::ToEnd) {
      state_ = State::Done;
      return;
    }
    fail(received == 0 ? "Empty reply from server"
         : step_ == Step::Body ? "transfer closed with " + std::to_string(remaining_) + " bytes remaining to read"
                               : "the controller closed the connection in the middle of its answer");
  }

  // The connection failed under the answer (a reset, an error reading it).
  void broken(const std::string& reason, std::size_t received) {
    if (state_ != State::More) return;
    if (received > 0 && step_ == Step::Body) {
      fail("transfer closed with " + std::to_string(remaining_) + " bytes remaining to read");
    } else {
      fail("Recv failure: " + reason);
    }
  }

 private:
  enum class Step { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, ToEnd };

  void fail(std::string text) {
    failure_ = std::move(text);
    state_ = State::Failed;
  }

  // The next line without its line end (bare LF ends a line too), taken from `data`, or none when
  // it has not ended yet (what there is of it is kept) or is past the head bound.
  std::optional<std::string_view> next_line(std::string_view& data) {
    const auto end = data.find('\n');
    const std::size_t part = end == std::string_view::npos ? data.size() : end + 1;
    head_bytes_ += part;
    if (head_bytes_ > limits_->max_head_bytes) {
      // Chunk size lines (with the line end of the chunk before) and trailers count against
      // it too: an endless one must not grow the buffer.
      fail(head_too_large());
      return std::nullopt;
    }
    if (end == std::string_view::npos) {
      line_.append(data);
      data = {};
      return std::nullopt;
    }
    std::string_view text;
    if (line_.empty()) {
      text = data.substr(0, end);
    } else {
      line_.append(data.substr(0, end));
      text = line_;
    }
    data.remove_prefix(end + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
  }

  // Handles one complete line; `line_` is emptied afterwards (the line may point into it).
  void on_line(std::string_view text) {
    switch (step_) {
      case Step::StatusLine: status_line(text); break;
      case Step::Headers: header_line(text); break;
      case Step::ChunkSize: chunk_size_line(text); break;
      case Step::ChunkEnd:
        if (!text.empty()) {
          fail(bad_chunk());
        } else {
          step_ = Step::ChunkSize;
          head_bytes_ = 0;
        }
        break;
      case Step::Trailers:
        if (text.empty()) state_ = State::Done;
        break;
      default: break;
    }
    line_.clear();
  }

  void status_line(std::string_view status_line) {
    // "HTTP/1.x SSS reason"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
        (status_line[7] != '0' && status_line[7] != '1') || (status_line.size() > 12 && status_line[12] != ' ')) {
      return fail("the controller's answer is not HTTP/1.x");
    }
    int status = 0;
    for (const char c : status_line.substr(9, 3)) {
      if (c < '0' || c > '9') return fail("the controller's answer has no status code");
      status = status * 10 + (c - '0');
    }
    if (status < 100) return fail("the controller's answer has no status code");
    status_ = status;
    // An HTTP/1.0 server closes after each answer.
    http10_ = status_line[7] == '0';
    content_length_.reset();
    chunked_ = false;
    transfer_encoding_ = false;
    close_ = http10_;
    step_ = Step::Headers;
  }

  void header_line(std::string_view text) {
    if (text.empty()) return end_of_head();
    const auto colon = text.find(':');
    // A name with white space (or a folded continuation line) is read differently by
    // different parsers; nothing the controller sends has one.
    if (colon == std::string_view::npos || colon == 0 || text.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return fail("the controller's answer has a malformed header line");
    }
    const auto name = text.substr(0, colon);
    const auto value = trim(text.substr(colon + 1));
    if (ascii_iequals(name, "Content-Length")) {
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || error != std::errc{} || end != value.data() + value.size() ||
          (content_length_ && *content_length_ != length)) {
        return fail("the controller's answer has an invalid Content-Length");
      }
      content_length_ = length;
    } else if (ascii_iequals(name, "Transfer-Encoding")) {
      if (transfer_encoding_ || !ascii_iequals(value, "chunked")) {
        return fail("the controller's answer has a transfer coding this client does not read");
      }
      transfer_encoding_ = chunked_ = true;
    } else if (ascii_iequals(name, "Connection")) {
      if (has_token(value, "close")) close_ = true;
    }
  }

  void end_of_head() {
    if (status_ == 101) return fail("the controller switched protocols");
    // Informational answers (100 Continue, 103 Early Hints) come before the real one; their
    // heads count against the same bound.
    if (status_ < 200) {
      step_ = Step::StatusLine;
      return;
    }
    head_done_ = true;
    // A length beside chunked framing is a sign of a confused peer: read the chunks, then close.
    if (chunked_ && content_length_) close_ = true;
    if (status_ == 204 || status_ == 304) {
      state_ = State::Done;
    } else if (chunked_) {
      step_ = Step::ChunkSize;
      head_bytes_ = 0;
    } else if (content_length_) {
      if (*content_length_ > limits_->max_body_bytes) return fail(too_large());
      remaining_ = static_cast<std::size_t>(*content_length_);
      // The declared length is the peer's word: memory grows with what actually arrives.
      body_.reserve(std::min<std::size_t>(remaining_, 1024 * 1024));
      step_ = Step::Body;
      if (remaining_ == 0) state_ = State::Done;
    } else {
      // No framing: the body runs to the end of the connection.
      close_ = true;
      step_ = Step::ToEnd;
    }
  }

  void chunk_size_line(std::string_view text) {
    const auto extension = text.find(';');
    // Extensions carry nothing this client reads: all of them together stay within the head
    // bound, so a peer cannot make an answer of tiny chunks with huge extensions run forever.
    if (extension != std::string_view::npos) {
      extension_bytes_ += text.size() - extension;
      if (extension_bytes_ > limits_->max_head_bytes) {
        return fail("the controller's answer has chunk extensions past " + std::to_string(limits_->max_head_bytes) +
                    " bytes");
      }
    }
    const auto digits = trim(text.substr(0, extension));
    std::uint64_t size = 0;
    // Sixteen hex digits already pass any cap; more is an overflow.
    if (digits.empty() || digits.size() > 15) return fail(bad_chunk());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (error != std::errc{} || end != digits.data() + digits.size()) return fail(bad_chunk());
    if (size == 0) {
      // Trailer fields, up to the blank line.
      step_ = Step::Trailers;
      head_bytes_ = 0;
      return;
    }
    if (size > limits_->max_body_bytes - body_.size()) return fail(too_large());
    remaining_ = static_cast<std::size_t>(size);
    step_ = Step::ChunkData;
  }

  std::string head_too_large() const {
    return "the controller's answer has a header block past " + std::to_string(limits_->max_head_bytes) + " bytes";
  }
  std::string too_large() const {
    return "the controller's answer has a body past " + std::to_string(limits_->max_body_bytes) + " bytes";
  }
  static std::string bad_chunk() { return "the controller's answer has an invalid chunk size"; }

  const LoopbackLimits* limits_;
  State state_ = State::More;
  Step step_ = Step::StatusLine;
  std::string line_;
  std::string body_;
  std::string failure_;
  bool head_done_ = false;
  bool close_ = false;
  bool http10_ = false;
  bool chunked_ = false;
  bool transfer_encoding_ = false;
  int status_ = 0;
  std::size_t head_bytes_ = 0;
  std::size_t extension_bytes_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::size_t remaining_ = 0;
};

// Reads one answer from a blocking connection through the parser.
class AnswerReader {
 public:
  AnswerReader(platform::BlockingStream& stream, const LoopbackLimits& limits, Clock::time_point deadline,
               milliseconds timeout, bool reused)
      : stream_(stream), parser_(limits), deadline_(deadline), timeout_(timeout), reused_(reused) {}

  // The answer; `reusable` tells whether the connection may carry another request.
  std::expected<ControllerReply, Failure> read(bool& reusable) {
    reusable = false;
    // Left unfilled: only what a read puts in it is looked at, and clearing 16 KiB for every
    // request was a third of an idle client's own work.
    const auto buffer = std::make_unique_for_overwrite<char[]>(read_size);
    for (;;) {
      auto got = fill(buffer.get());
      if (!got) return outcome_of(std::move(got.error()));
      if (*got == 0) {
        parser_.end_of_stream(received_);
      } else {
        received_ += *got;
        const std::size_t taken = parser_.feed(std::string_view(buffer.get(), *got));
        // Bytes after the answer are no answer to the next request: the connection goes.
        reusable = parser_.state() == AnswerParser::State::Done && !parser_.must_close() && taken == *got;
      }
      if (parser_.state() == AnswerParser::State::Done) {
        return ControllerReply{parser_.status(), parser_.take_body(), std::nullopt};
      }
      if (parser_.state() == AnswerParser::State::Failed) {
        // A kept connection the core closed while it sat idle: the request is sent again.
        const bool retry = received_ == 0 && reused_;
        return outcome_of(Failure{parser_.failure(), false, false, retry});
      }
    }
  }

 private:
  // A failure before the final head is no answer; after it, the answer's body is unreadable.
  std::expected<ControllerReply, Failure> outcome_of(Failure failure) {
    if (parser_.head_done()) return ControllerReply{parser_.status(), std::string{}, std::move(failure.text)};
    return std::unexpected(std::move(failure));
  }

  // Reads what arrived into `buffer`: the count, 0 at the end of the stream.
  std::expected<std::size_t, Failure> fill(char* buffer) {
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
    auto got = stream_.read_some(buffer, read_size);
    if (!got) {
      if (got.error() == std::errc::timed_out) return std::unexpected(timed_out());
      parser_.broken(got.error().message(), received_);
      return std::unexpected(Failure{parser_.failure(), false, false, received_ == 0 && reused_});
    }
    // Bytes that were on a kept connection before the request went out are no answer to it (the
    // peer sent them on its own while the connection sat idle): the request goes out again on a
    // new connection.
    if (*got > 0 && received_ == 0 && reused_ && stream_.read_arrived_before_mark()) {
      return std::unexpected(
          Failure{"the controller sent bytes on the kept connection before the request", false, false, true});
    }
    return *got;
  }

  Failure timed_out() const {
    return Failure{"Operation timed out after " + std::to_string(timeout_.count()) + " milliseconds with " +
                       std::to_string(received_) + " bytes received",
                   true, false, false};
  }

  static constexpr std::size_t read_size = 16 * 1024;
  static constexpr milliseconds narrowing_slack{10};

  platform::BlockingStream& stream_;
  AnswerParser parser_;
  Clock::time_point deadline_;
  milliseconds timeout_;
  bool reused_;
  std::size_t received_ = 0;
};

// The batch's requests over non-blocking connections, driven from one thread. Per request it
// keeps only its answer and a few plain numbers; the connections, their request buffers and
// parsers are reused from one request to the next.
class Batch {
 public:
  using Reply = std::expected<ControllerReply, TransportError>;

  Batch(const LoopbackEndpoint& endpoint, std::size_t count, const BatchTarget& target,
        const std::optional<std::string>& authorization, milliseconds timeout, const LoopbackLimits& limits,
        const ControllerGate* gate, const std::function<void(std::size_t)>& on_answer)
      : gate_(gate),
        endpoint_(endpoint),
        count_(count),
        target_(target),
        authorization_(authorization),
        timeout_(timeout),
        on_answer_(on_answer) {
    limits_ = limits;
    limits_.max_body_bytes = std::min(limits.max_body_bytes, limits.max_batch_body_bytes);
    replies_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) replies_.emplace_back(std::unexpected(TransportError{}));
    deadlines_.resize(count);
    status_.resize(count, Status::Waiting);
    slots_.resize(count, none);
    sent_order_.reserve(count);
  }

  std::vector<Reply> run() {
    auto wait = platform::ReadinessWait::create();
    if (!wait) {
      for (std::size_t i = 0; i < count_; ++i) finish(i, std::unexpected(TransportError{wait.error().message()}));
      return std::move(replies_);
    }
    wait_ = std::move(*wait);
    read_buffer_.resize(read_size);
    std::array<platform::StreamReady, 256> ready{};
    while (finished_ < count_) {
      start_some();
      if (!more_to_start()) close_idle();
      const auto now = Clock::now();
      expire(now);
      if (finished_ == count_) break;
      milliseconds pause(0);
      if (!more_to_start() || starved_) {
        pause = milliseconds(1000);
        if (cursor_ < sent_order_.size()) {
          pause = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadlines_[sent_order_[cursor_]] - now));
        }
      }
      auto got = wait_->wait(pause, ready);
      if (!got) {
        // The wait itself broke: nothing more can be learnt of any request.
        for (std::size_t i = 0; i < count_; ++i) {
          if (status_[i] != Status::Done) fail_request(i, TransportError{got.error().message()});
        }
        break;
      }
      for (std::size_t i = 0; i < *got; ++i) on_ready(ready[i]);
    }
    return std::move(replies_);
  }

 private:
  // Waiting: not sent yet. Retrying: to go out again on a new connection. SentAgain: it did.
  enum class Status : std::uint8_t { Waiting, Sent, Retrying, SentAgain, Done };
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  static constexpr std::size_t read_size = 16 * 1024;
  // Requests started in one pass before the connections are looked at again: added all at once,
  // every connection would be opened before any request went out, and the controller would sit
  // on thousands of accepted connections waiting for their requests.
  static constexpr std::size_t batch_step = 100;

  struct Connection {
    explicit Connection(const LoopbackLimits& limits) : parser(limits) {}
    std::optional<platform::NonBlockingStream> stream;
    AnswerParser parser;
    std::string out;  // the request, reused for every request of the connection
    std::size_t sent = 0;
    std::size_t request = none;
    std::size_t received = 0;
    std::uint32_t generation = 0;
    bool connected = false;  // a byte went out on it: the connect succeeded
    bool reused = false;     // an answer came back on it before this request
    bool cleared = false;    // its far end was found to be the own core's (or nobody asks)
  };

  bool more_to_start() const { return next_ < count_ || !retry_.empty(); }

  void start_some() {
    starved_ = false;
    for (std::size_t started = 0; started < batch_step && more_to_start() && !starved_; ++started) {
      std::size_t index;
      if (!retry_.empty()) {
        index = retry_.back();
        retry_.pop_back();
      } else {
        index = next_++;
      }
      start(index);
    }
  }

  void start(std::size_t index) {
    const auto now = Clock::now();
    const bool again = status_[index] == Status::Retrying;
    if (status_[index] == Status::Waiting && deadlines_[index] == Clock::time_point{}) {
      deadlines_[index] = timeout_.count() > 0 ? now + timeout_ : Clock::time_point::max();
      sent_order_.push_back(index);
    }
    if (now >= deadlines_[index]) {
      return fail_request(index, TransportError{"Connection timed out after " + std::to_string(timeout_.count()) +
                                                    " milliseconds",
                                                true, true});
    }
    // A request sent again goes out on a new connection, as in the blocking client.
    std::size_t slot = again ? none : take_idle();
    if (slot == none) {
      slot = open_connection(index);
      if (slot == none) return;
    }
    Connection& connection = connections_[slot];
    connection.request = index;
    connection.received = 0;
    connection.sent = 0;
    connection.parser.reset();
    connection.out.clear();
    target_text_.clear();
    target_(index, target_text_);
    append_request(connection.out, HttpMethod::Get, target_text_, endpoint_.host, authorization_, std::nullopt);
    status_[index] = again ? Status::SentAgain : Status::Sent;
    slots_[index] = slot;
    ++in_flight_;
    flush(slot);
  }

  // A kept connection, or none; those the core closed while they sat idle are dropped here.
  std::size_t take_idle() {
    while (!idle_.empty()) {
      const std::size_t slot = idle_.back();
      idle_.pop_back();
      if (connections_[slot].stream) return slot;
      free_.push_back(slot);
    }
    return none;
  }

  void close_idle() {
    for (const std::size_t slot : idle_) {
      if (connections_[slot].stream) {
        close(slot);
      } else {
        free_.push_back(slot);
      }
    }
    idle_.clear();
  }

  std::size_t open_connection(std::size_t index) {
    auto stream = platform::NonBlockingStream::connect(endpoint_.address, endpoint_.port);
    if (!stream) {
      // No descriptor left: the request waits for one that a finished request frees.
      const bool exhausted = stream.error() == std::errc::too_many_files_open ||
                             stream.error() == std::errc::too_many_files_open_in_system;
      if (exhausted && in_flight_ > 0) {
        status_[index] = status_[index] == Status::Retrying ? Status::Retrying : Status::Waiting;
        retry_.push_back(index);
        starved_ = true;
        return none;
      }
      fail_request(index, connect_failure(stream.error()));
      return none;
    }
    std::size_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = connections_.size();
      connections_.emplace_back(limits_);
    }
    Connection& connection = connections_[slot];
    ++connection.generation;
    connection.stream = std::move(*stream);
    connection.connected = false;
    connection.reused = false;
    connection.cleared = gate_ == nullptr;
    connection.request = none;
    if (auto watched = wait_->watch(*connection.stream, token(slot)); !watched) {
      close(slot);
      fail_request(index, TransportError{watched.error().message(), false, true});
      return none;
    }
    return slot;
  }

  TransportError connect_failure(const std::error_code& error) const {
    return TransportError{"Failed to connect to " + endpoint_.address + " port " + std::to_string(endpoint_.port) +
                              ": " + error.message(),
                          false, true};
  }

  std::uint64_t token(std::size_t slot) const {
    return (static_cast<std::uint64_t>(connections_[slot].generation) << 32) | slot;
  }

  void close(std::size_t slot) {
    Connection& connection = connections_[slot];
    connection.stream.reset();
    connection.request = none;
    free_.push_back(slot);
  }

  // Sends what is left of the connection's request.
  void flush(std::size_t slot) {
    Connection& connection = connections_[slot];
    if (connection.request != none && !connection.cleared) {
      // Its first byte waits until the connect has ended and the far end is the own core's.
      auto ended = connection.stream->connect_ended();
      if (!ended) return fail_on(slot, connect_failure(ended.error()));
      if (!*ended) return;  // the stream says when the connect ends
      if (auto refused = gate_->refuse_connection(connection.stream->native_handle())) {
        return fail_on(slot, TransportError{std::move(*refused), false, true});
      }
      connection.cleared = true;
    }
    while (connection.request != none && connection.sent < connection.out.size()) {
      auto sent = connection.stream->send_some(std::string_view(connection.out).substr(connection.sent));
      if (!sent) return broken(slot, sent.error(), true);
      if (*sent == 0) return;  // connecting, or no room: the stream says when it can go on
      connection.sent += *sent;
      connection.connected = true;
    }
  }

  void on_ready(const platform::StreamReady& ready) {
    const auto slot = static_cast<std::size_t>(ready.token & 0xFFFFFFFFu);
    if (slot >= connections_.size()) return;
    Connection& connection = connections_[slot];
    if (!connection.stream || connection.generation != static_cast<std::uint32_t>(ready.token >> 32)) return;
    if (connection.request == none) {
      // An idle connection with something to read: the core closed it (or sent bytes of its
      // own, which are no answer to anything). It carries nothing more.
      if (ready.readable) connection.stream.reset();
      return;
    }
    if (ready.writable) flush(slot);
    if (connection.request != none && ready.readable) read(slot);
  }

  // Reads until the connection has nothing more now (edges are reported once).
  void read(std::size_t slot) {
    Connection& connection = connections_[slot];
    while (connection.request != none) {
      auto got = connection.stream->read_some(read_buffer_.data(), read_buffer_.size());
      if (!got) {
        if (got.error() == std::errc::resource_unavailable_try_again) return;
        return broken(slot, got.error(), false);
      }
      std::size_t taken = 0;
      if (*got == 0) {
        if (connection.received == 0) return closed_before_answer(slot, "Empty reply from server");
        connection.parser.end_of_stream(connection.received);
      } else {
        connection.received += *got;
        taken = connection.parser.feed(std::string_view(read_buffer_.data(), *got));
      }
      const auto state = connection.parser.state();
      if (state == AnswerParser::State::Done) {
        // Bytes after the answer are no answer to the next request: the connection goes. So does
        // one whose last read filled the buffer: more may wait unread, and no new edge would say.
        const bool reusable =
            *got > 0 && *got < read_buffer_.size() && !connection.parser.must_close() && taken == *got;
        const std::size_t index = connection.request;
        connection.request = none;
        --in_flight_;
        finish(index, ControllerReply{connection.parser.status(), connection.parser.take_body(), std::nullopt});
        // Kept only while requests are left to start: a request sent again takes a new
        // connection, so once all have gone out an idle one only holds the core's resources
        // (a thread of its, a descriptor of both sides) until the batch ends.
        if (reusable && more_to_start()) {
          connection.reused = true;
          idle_.push_back(slot);
        } else {
          close(slot);
        }
        return;
      }
      if (state == AnswerParser::State::Failed) return fail_on(slot, TransportError{connection.parser.failure()});
      if (*got == 0) return;
    }
  }

  // The connection broke under its request.
  void broken(std::size_t slot, const std::error_code& error, bool sending) {
    Connection& connection = connections_[slot];
    if (connection.received == 0) {
      if (!connection.connected && !connection.reused) {
        return fail_on(slot, connect_failure(error));
      }
      return closed_before_answer(slot, (sending ? "Send failure: " : "Recv failure: ") + error.message());
    }
    connection.parser.broken(error.message(), connection.received);
    fail_on(slot, TransportError{connection.parser.failure()});
  }

  // Nothing of the answer came back: on a kept connection, which the core may have closed after
  // its last answer, the request goes out once more on a new one; otherwise it failed.
  void closed_before_answer(std::size_t slot, std::string text) {
    Connection& connection = connections_[slot];
    const std::size_t index = connection.request;
    const bool again = connection.reused && status_[index] == Status::Sent;
    if (!again) return fail_on(slot, TransportError{std::move(text)});
    connection.request = none;
    --in_flight_;
    close(slot);
    status_[index] = Status::Retrying;
    retry_.push_back(index);
  }

  // Ends the connection's request with `error`, or with an unreadable body when its head came.
  void fail_on(std::size_t slot, TransportError error) {
    Connection& connection = connections_[slot];
    const std::size_t index = connection.request;
    connection.request = none;
    --in_flight_;
    if (connection.parser.head_done()) {
      finish(index, ControllerReply{connection.parser.status(), std::string{}, std::move(error.text)});
    } else {
      finish(index, std::unexpected(std::move(error)));
    }
    close(slot);
  }

  // A request that is not on a connection now (waiting to be sent, or to be sent again).
  void fail_request(std::size_t index, TransportError error) { finish(index, std::unexpected(std::move(error))); }

  // Requests past their time, oldest first: their order of sending is their order of deadlines.
  void expire(Clock::time_point now) {
    while (cursor_ < sent_order_.size()) {
      const std::size_t index = sent_order_[cursor_];
      if (status_[index] == Status::Done) {
        ++cursor_;
        continue;
      }
      if (deadlines_[index] > now) return;
      ++cursor_;
      const std::size_t slot = slot_of(index);
      TransportError error{"Operation timed out after " + std::to_string(timeout_.count()) + " milliseconds with " +
                               std::to_string(slot == none ? 0 : connections_[slot].received) + " bytes received",
                           true, slot == none || !connections_[slot].connected};
      if (slot != none) {
        fail_on(slot, std::move(error));
      } else {
        // Waiting for a descriptor, or to be sent again: it leaves those lists.
        std::erase(retry_, index);
        fail_request(index, std::move(error));
      }
    }
  }

  // The connection carrying request `index`, if it is on one.
  std::size_t slot_of(std::size_t index) const {
    if (status_[index] != Status::Sent && status_[index] != Status::SentAgain) return none;
    const std::size_t slot = slots_[index];
    return slot != none && connections_[slot].stream && connections_[slot].request == index ? slot : none;
  }

  void finish(std::size_t index, Reply reply) {
    if (status_[index] == Status::Done) return;
    status_[index] = Status::Done;
    replies_[index] = std::move(reply);
    ++finished_;
    if (on_answer_) on_answer_(finished_);
  }

  const ControllerGate* gate_;  // none: every connection is cleared
  const LoopbackEndpoint& endpoint_;
  std::size_t count_;
  const BatchTarget& target_;
  const std::optional<std::string>& authorization_;
  milliseconds timeout_;
  const std::function<void(std::size_t)>& on_answer_;
  LoopbackLimits limits_;
  std::optional<platform::ReadinessWait> wait_;
  std::vector<Reply> replies_;
  std::vector<Clock::time_point> deadlines_;
  std::vector<Status> status_;
  std::vector<std::size_t> sent_order_;
  std::size_t cursor_ = 0;
  std::deque<Connection> connections_;
  std::vector<std::size_t> idle_;
  std::vector<std::size_t> free_;
  std::vector<std::size_t> retry_;
  std::vector<std::size_t> slots_;  // the connection of each request sent
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::size_t in_flight_ = 0;
  bool starved_ = false;
  std::string read_buffer_;
  std::string target_text_;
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
      // Nothing goes out, the secret least of all, before the far end is known to be the own
      // core's: asked of the connection itself, after it was made, so a listener that changed
      // hands just before cannot have it.
      if (gate_) {
        auto refused = gate_->refuse_listener(endpoint.address, endpoint.port);
        if (!refused) refused = gate_->refuse_connection(stream->native_handle());
        if (refused) return std::unexpected(TransportError{std::move(*refused), false, true});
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

namespace pelio {

std::vector<std::expected<ControllerReply, TransportError>> LoopbackHttpClient::perform_batch(
    const LoopbackEndpoint& endpoint, std::size_t count, const BatchTarget& target,
    const std::optional<std::string>& authorization, std::chrono::milliseconds timeout,
    const std::function<void(std::size_t)>& on_answer) {
  if (count == 0) return {};
  // The listener once for the whole batch; each of its connections is asked about on its own.
  if (gate_) {
    if (auto refused = gate_->refuse_listener(endpoint.address, endpoint.port)) {
      return std::vector<std::expected<ControllerReply, TransportError>>(
          count, std::unexpected(TransportError{*refused, false, true}));
    }
  }
  return Batch(endpoint, count, target, authorization, timeout, limits_, gate_.get(), on_answer).run();
}

}  // namespace pelio
