#include "shell/bridge_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "platform/loopback_peer.h"
#include "platform/process_memory.h"
#include "shell/plugin.h"
#include "shell/worker_pool.h"
#include "utils/app_handle.h"
#include "utils/json_strict.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::shell::bridge";

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The pages' own files, which are the same for everyone who has the program, are the only thing
// served without the token: a GET (or HEAD) of a path outside /__bridge/. Every other request,
// the command calls and the event stream above all, carries the token in its X-Pelio-Token
// header. No cookie is ever taken for it: a browser sends a cookie of 127.0.0.1 to every port of
// 127.0.0.1, so another account's server there would receive it.
bool is_page_file_request(std::string_view method, std::string_view path) {
  return (method == "GET" || method == "HEAD") && !path.starts_with("/__bridge/");
}

std::string sse_frame(const std::string& event, const std::string& payload) {
  std::string frame = "event: " + event + "\n";
  // A payload with line breaks is sent as several data lines, as the format wants.
  std::size_t start = 0;
  for (;;) {
    const auto nl = payload.find('\n', start);
    frame += "data: " + payload.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  frame += "\n";
  return frame;
}

// `text` as one chunk of a chunked body.
std::string chunk_of(std::string_view text) {
  char size[20];
  const auto end = std::to_chars(size, size + sizeof size, text.size(), 16).ptr;
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(end - size) + text.size() + 4);
  chunk.append(size, end).append("\r\n").append(text).append("\r\n");
  return chunk;
}

// Frames a stalled reader's stream holds before the oldest are dropped: a reader that stops
// reading must not grow memory without bound.
constexpr std::size_t event_backlog_frames = 10000;
// A stream with nothing sent this long gets a comment, so a reader that went away is found.
constexpr std::chrono::seconds event_keep_alive{15};

// One reader of the event stream on its own connection. An emitting thread writes its event
// straight to the socket, in one send that never waits (`send_now`): while the reader keeps up,
// an event costs that one system call and wakes no thread. What the socket does not take at once
// goes into the backlog, and the connection's own thread, woken for it, sends the backlog as the
// reader makes room; while a backlog is there every later event joins it, so the reader gets
// every event in order. Sends happen only under the lock, so they never interleave.
class EventStream {
 public:
  // `opening`: what goes out before the first event (the response head and the greeting).
  EventStream(std::intptr_t socket, std::string opening) : socket_(socket) {
    backlog_.push_back(std::move(opening));
  }

  void push(const std::string& event, const std::string& payload) { send_or_queue(chunk_of(sse_frame(event, payload))); }

  // Ends the stream: no send begins after it returns.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The connection's thread until the stream ends: sends the backlog as the reader takes it and
  // a keep-alive comment after a quiet while. It ends when the stream is closed, the reader is
  // gone or takes nothing for `no_progress`, or `stopping` says so.
  void run(std::chrono::milliseconds no_progress, std::chrono::milliseconds slice, const std::function<bool()>& stopping) {
    std::unique_lock lock(mutex_);
    auto progress = std::chrono::steady_clock::now();
    while (!closed_) {
      if (backlog_.empty()) {
        const auto quiet_until = last_sent_ + event_keep_alive;
        if (ready_.wait_until(lock, quiet_until, [&] { return closed_ || !backlog_.empty(); })) continue;
        if (std::chrono::steady_clock::now() < last_sent_ + event_keep_alive) continue;  // an event went out meanwhile
        backlog_.push_back(chunk_of(": keep-alive\n\n"));
        progress = std::chrono::steady_clock::now();
      }
      const std::uint64_t before = bytes_sent_;
      if (!send_backlog()) break;
      if (backlog_.empty()) continue;
      if (bytes_sent_ != before) progress = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - progress >= no_progress) break;  // a reader that takes nothing
      lock.unlock();
      const int room = platform::wait_socket(socket_, true, slice);
      const bool stop = stopping();
      lock.lock();
      if (room < 0 || stop) break;
    }
    closed_ = true;
  }

 private:
  void send_or_queue(std::string chunk) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (backlog_.empty()) {
        const std::ptrdiff_t sent = platform::send_now(socket_, chunk.data(), chunk.size());
        if (sent == static_cast<std::ptrdiff_t>(chunk.size())) {
          last_sent_ = std::chrono::steady_clock::now();
          return;
        }
        if (sent < 0) {
          closed_ = true;  // the reader is gone: its thread ends the stream
        } else {
          front_sent_ = static_cast<std::size_t>(sent);
          backlog_.push_back(std::move(chunk));
        }
        wake = true;
      } else {
        // The front may be half sent: the frames after it are the ones dropped.
        if (backlog_.size() >= event_backlog_frames) backlog_.erase(backlog_.begin() + 1);
        backlog_.push_back(std::move(chunk));
      }
    }
    if (wake) ready_.notify_one();
  }

  // Sends what the socket takes of the backlog now; false when the reader is gone.
  bool send_backlog() {
    while (!backlog_.empty()) {
      const std::string& front = backlog_.front();
      const std::ptrdiff_t sent = platform::send_now(socket_, front.data() + front_sent_, front.size() - front_sent_);
      if (sent < 0) return false;
      if (sent == 0) return true;
      last_sent_ = std::chrono::steady_clock::now();
      bytes_sent_ += static_cast<std::uint64_t>(sent);
      front_sent_ += static_cast<std::size_t>(sent);
      if (front_sent_ < front.size()) return true;
      backlog_.pop_front();
      front_sent_ = 0;
    }
    return true;
  }

  std::intptr_t socket_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> backlog_;  // whole chunks; the front's first `front_sent_` bytes are sent
  std::size_t front_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;  // by the connection's thread: whether the reader took any
  std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();
  bool closed_ = false;
};


// ---- The front door ----
//
// The HTTP library reads a request's head and then its whole body before a handler can look at
// either, and gives each connection a worker for as long as the peer likes to take over its
// head. The bridge therefore serves each connection through its own loop: it waits for a whole
// head by a deadline, decides on the head alone (Host, Origin, the token, the body's size for the
// route) and answers a refusal without reading the body; only an admitted request goes on to
// the library, which can read no more of it than the route's bound. Connections of other local
// accounts (on this machine anyone may connect to 127.0.0.1) share a few places of their own.

constexpr std::size_t max_head_bytes = 16 * 1024;
// The head must be whole this long after its first byte: a browser sends it in one piece.
constexpr std::chrono::milliseconds head_deadline{2000};
// How long a kept-alive connection may wait for its next request.
constexpr std::chrono::milliseconds keep_alive_wait{5000};
// A read or write that makes no progress this long ends the connection.
constexpr std::chrono::milliseconds io_wait{5000};
// Waits are cut into slices this long, so a stopping server ends them soon.
constexpr std::chrono::milliseconds wait_slice{100};
// After a refusal the bridge takes (and drops) this much of an unwanted body for this long, so
// the peer reads the answer instead of a reset; then it closes.
constexpr std::size_t linger_bytes = 1024 * 1024;
constexpr std::chrono::milliseconds linger_time{500};

// One connection's bytes: what arrived but was not read yet, and how much more the library may
// read for the request it is serving.
class BridgeStream final : public httplib::Stream {
 public:
  // `arrived`: what was read of the connection before (its first head, maybe more).
  BridgeStream(socket_t sock, const std::atomic<socket_t>& listener, std::string arrived = {})
      : sock_(sock), listener_(listener), buffer_(std::move(arrived)) {}

  bool stopping() const { return listener_ == INVALID_SOCKET; }

  // Waits until `until` for a byte to arrive; false when none came, the peer closed or the
  // server stops. Bytes already buffered count.
  bool wait_readable(std::chrono::steady_clock::time_point until) {
    if (pos_ < buffer_.size()) return true;
    return fill(until) > 0;
  }

  // The whole head of the next request (still buffered for the library), or none when it does
  // not come by `until` or is longer than `max_head_bytes` (then `too_large` is set).
  std::optional<std::string_view> read_head(std::chrono::steady_clock::time_point until, bool& too_large) {
    too_large = false;
    buffer_.erase(0, pos_);
    pos_ = 0;
    std::size_t searched = pos_;
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n", searched > pos_ + 3 ? searched - 3 : pos_);
      if (end != std::string::npos && end + 4 - pos_ <= max_head_bytes) {
        return std::string_view(buffer_).substr(pos_, end + 4 - pos_);
      }
      if (buffer_.size() - pos_ >= max_head_bytes) {
        too_large = true;
        return std::nullopt;
      }
      searched = buffer_.size();
      if (fill(until) <= 0) return std::nullopt;
    }
  }

  // What arrived and was not read yet (the next request's head, maybe), taken away.
  std::string take_unread() {
    std::string rest = buffer_.substr(pos_);
    buffer_.clear();
    pos_ = 0;
    return rest;
  }

  // The library may read `bytes` more for the current request (its head included).
  void set_budget(std::size_t bytes) { budget_ = bytes; }

  bool is_readable() const override { return pos_ < buffer_.size() || platform::wait_socket(sock_, false, io_wait) > 0; }
  bool is_writable() const override { return platform::wait_socket(sock_, true, io_wait) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) return -1;  // past the route's bound: the library fails the request
    if (pos_ >= buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      if (fill(std::chrono::steady_clock::now() + io_wait) <= 0) return -1;
    }
    const std::size_t n = std::min({size, buffer_.size() - pos_, budget_});
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (platform::wait_socket(sock_, true, io_wait) <= 0) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, 0);
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = write(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads and drops what the peer still sends, up to the linger bounds.
  void linger() {
    const auto until = std::chrono::steady_clock::now() + linger_time;
    std::size_t dropped = 0;
    buffer_.clear();
    pos_ = 0;
    while (dropped < linger_bytes && fill(until) > 0) {
      dropped += buffer_.size();
      buffer_.clear();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  // Appends what arrives by `until`: the count, 0 when the peer closed or nothing came, -1 on an
  // error.
  ssize_t fill(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (stopping()) return 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      const int ready = platform::wait_socket(sock_, false, std::min(left, wait_slice));
      if (ready < 0) return -1;
      if (ready == 0) continue;
      char chunk[16 * 1024];
      const ssize_t n = httplib::detail::read_socket(sock_, chunk, sizeof chunk, 0);
      if (n <= 0) return n;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return n;
    }
  }

  socket_t sock_;
  const std::atomic<socket_t>& listener_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t budget_ = 0;
};

// The parts of a request head the bridge decides on.
struct RequestHead {
  std::string method;
  std::string path;   // the target without its query
  std::string query;  // after '?', empty when none
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case; a repeated one: its last value
  std::size_t repeated_host_or_origin = 0;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead parsed;
  auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  parsed.method = std::string(request_line.substr(0, first));
  const std::string_view target = request_line.substr(first + 1, second - first - 1);
  const auto question = target.find('?');
  parsed.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) parsed.query = std::string(target.substr(question + 1));
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(line.substr(0, colon)));
    if ((name == "host" || name == "origin" || name == "content-length") && parsed.headers.contains(name)) {
      ++parsed.repeated_host_or_origin;
    }
    parsed.headers[std::move(name)] = std::string(trim(line.substr(colon + 1)));
  }
  return parsed;
}

const std::string* header(const RequestHead& head, std::string_view name) {
  const auto found = head.headers.find(name);
  return found == head.headers.end() ? nullptr : &found->second;
}

std::string refusal(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}


// What the front door makes of a head: admitted with the bytes its body may take, or refused.
struct Admission {
  int status = 0;  // 0: admitted
  std::size_t body_bound = 0;
  bool shows_token = false;  // admitted for its token, not as a request for a page file
};

// The refusal for a status the front door gives.
std::string refusal_for(int status) {
  const char* reason = status == 403   ? "Forbidden"
                       : status == 413 ? "Payload Too Large"
                       : status == 431 ? "Request Header Fields Too Large"
                                       : "Bad Request";
  return refusal(status, reason, reason);
}

// Connections waiting for their first head at once, past which the oldest is closed: enough
// for every page and client of the account, and few enough that descriptors stay plentiful.
constexpr std::size_t max_waiting_connections = 512;
// Workers that may serve requests without the token (the pages' files) at once: more than a
// browser opens to one server (6), and few enough that the token holder's calls always find
// workers free, whoever asks for files and then does not read them.
constexpr std::size_t tokenless_places = 16;

using Clock = std::chrono::steady_clock;

// A connection that has not sent a whole head yet, or whose head was refused and which the
// bridge still drains before it closes it.
struct Arrival {
  socket_t sock = INVALID_SOCKET;
  bool foreign = false;
  std::string bytes;        // what arrived so far
  Clock::time_point until;  // the first byte, or the whole head after it, must come by then
  bool begun = false;       // a byte has come
  bool refused = false;     // answered with a refusal: what comes now is dropped until `until`
  std::size_t dropped = 0;
  bool admitted = false;     // its head is whole and admitted: it waits for a place until `until`
  bool shows_token = false;  // its head showed the token: it keeps a worker for good
};

// What reading an arrival's bytes came to.
enum class Arrived { Waiting, Admitted, Closed };

// The library's server with the front door in place of its own connection loop.
//
// No connection holds a worker before its head is whole and admitted: the first head of every
// connection is awaited by one thread that watches them all (a browser sends its head at once,
// so it is usually there when the connection is accepted and is served right away), and a
// refusal is answered and drained from that thread too. A connection whose head showed the
// token keeps its worker from then on; a request for a page file, which needs no token, takes
// one of a few places on the workers for that request alone, and the connection's next head is
// awaited by the watch again. So connections without the token cost a descriptor and a few bytes
// each, whoever makes them, and can hold no more than those places: another account's own
// connections, and as well the tunnels another account opens through the user's own proxy port,
// which the core makes and which therefore come from the user's account.
class BridgeHttp final : public httplib::Server {
 public:
  std::function<Admission(const RequestHead&)> decide;
  // Serves an admitted request for the event stream on the connection until the stream ends.
  std::function<void(BridgeStream&)> serve_events;
  // Places for connections of other local accounts, all of them together.
  std::size_t foreign_places = bridge_foreign_places;
  std::atomic<std::size_t> foreign_held{0};
  std::atomic<std::size_t> tokenless_held{0};
  // Set by a handler on the serving thread when its request's body was left unread: the
  // connection ends after the answer instead of reading the rest as the next request.
  static inline thread_local bool end_after_answer = false;

  ~BridgeHttp() override { stop_waiting(); }

  // The library listens with a short queue; the bridge's accepting thread hands every connection
  // on at once, and a longer one keeps a burst from dropping the page's connection (which its
  // system then sends again only after a second).
  void widen_listen_queue() { platform::widen_listen_queue(svr_sock_, 1024); }

  // The workers the library got from new_task_queue; admitted heads are handed to them.
  void use_workers(httplib::TaskQueue* workers) {
    std::lock_guard lock(waiting_mutex_);
    workers_ = workers;
    waiter_stopping_ = false;
  }

  // Ends the watch of waiting connections (closing them) before the workers go; connections
  // handed over later are closed at once.
  void stop_waiting() {
    std::thread waiter;
    {
      std::lock_guard lock(waiting_mutex_);
      waiter_stopping_ = true;
      workers_ = nullptr;
      waiter = std::move(waiter_);
      if (watch_) watch_->wake();
    }
    if (waiter.joinable()) waiter.join();
    std::vector<Arrival> left;
    {
      std::lock_guard lock(waiting_mutex_);
      left.swap(incoming_);
    }
    for (auto& arrival : left) close_arrival(arrival);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Arrival arrival;
    arrival.sock = sock;
    arrival.foreign = platform::loopback_peer_account(sock) == platform::PeerAccount::Other;
    if (arrival.foreign && foreign_held.fetch_add(1) >= foreign_places) {
      --foreign_held;
      arrival.foreign = false;
      close_arrival(arrival);  // closed at once: the places of other accounts are taken
      return true;
    }
    // Another account's connection may not sit idle on its place: its head begins at once.
    arrival.until = Clock::now() + (arrival.foreign ? head_deadline : keep_alive_wait);
    switch (read_arrival(arrival)) {
      case Arrived::Admitted:
        if (take_place(arrival)) {
          serve(arrival);
        } else {
          wait_for_place(arrival);
          hand_to_waiter(std::move(arrival));
        }
        break;
      case Arrived::Waiting: hand_to_waiter(std::move(arrival)); break;
      case Arrived::Closed: break;
    }
    return true;
  }

  // A place on a worker for an admitted arrival: always for one that showed the token; for a
  // request without it one of the tokenless places, if one is free.
  bool take_place(const Arrival& arrival) {
    if (arrival.shows_token) return true;
    if (tokenless_held.fetch_add(1) < tokenless_places) return true;
    --tokenless_held;
    return false;
  }

  // An admitted arrival that found no place waits for one this long (in the watch): longer than
  // a served request may stall on a peer that reads nothing, after which its place is free.
  static void wait_for_place(Arrival& arrival) { arrival.until = Clock::now() + 2 * io_wait; }

  void release_tokenless_place() {
    --tokenless_held;
    std::lock_guard lock(waiting_mutex_);
    if (watch_) watch_->wake();  // an arrival may be waiting for it
  }

  void close_arrival(Arrival& arrival) {
    if (arrival.sock == INVALID_SOCKET) return;
    platform::shutdown_socket_both(arrival.sock);
    httplib::detail::close_socket(arrival.sock);
    arrival.sock = INVALID_SOCKET;
    if (arrival.foreign) --foreign_held;
  }

  // Takes what has arrived on the connection without waiting and decides on a whole head.
  // Closed: the connection is closed (it ended, or its drain after a refusal did).
  Arrived read_arrival(Arrival& arrival) {
    char chunk[16 * 1024];
    for (;;) {
      if (!arrival.refused && arrival.bytes.size() >= max_head_bytes) break;
      const std::ptrdiff_t got = platform::receive_now(arrival.sock, chunk, sizeof chunk);
      if (got < 0) {
        close_arrival(arrival);
        return Arrived::Closed;
      }
      if (got == 0) break;
      if (arrival.refused) {
        arrival.dropped += static_cast<std::size_t>(got);
        if (arrival.dropped >= linger_bytes) {
          close_arrival(arrival);
          return Arrived::Closed;
        }
        continue;
      }
      if (!arrival.begun) {
        arrival.begun = true;
        arrival.until = Clock::now() + head_deadline;  // the head is whole this long after its first byte
      }
      arrival.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (arrival.refused) return Arrived::Waiting;
    const auto end = arrival.bytes.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= max_head_bytes) {
      const auto parsed = parse_head(std::string_view(arrival.bytes).substr(0, end + 4));
      const Admission admission = parsed ? decide(*parsed) : Admission{400};
      if (admission.status == 0) {
        arrival.admitted = true;
        arrival.shows_token = admission.shows_token;
        return Arrived::Admitted;
      }
      refuse(arrival, admission.status);
      return Arrived::Waiting;
    }
    if (arrival.bytes.size() >= max_head_bytes) refuse(arrival, 431);
    return Arrived::Waiting;
  }

  // Answers the refusal and drains what the peer still sends, up to the linger bounds, so that
  // it reads the answer rather than a reset.
  void refuse(Arrival& arrival, int status) {
    const std::string answer = refusal_for(status);
    (void)platform::send_now(arrival.sock, answer.data(), answer.size());
    platform::shutdown_socket_send(arrival.sock);
    arrival.refused = true;
    std::string().swap(arrival.bytes);
    arrival.until = Clock::now() + linger_time;
  }

  void hand_to_waiter(Arrival arrival) {
    {
      std::lock_guard lock(waiting_mutex_);
      if (!waiter_stopping_) {
        if (!watch_) {
          try {
            watch_.emplace();
          } catch (const std::system_error& e) {
            log_warn(log_target, std::string("cannot watch waiting connections: ") + e.what());
          }
        }
        if (watch_ && !waiter_.joinable()) {
          try {
            waiter_ = std::thread([this] { watch_waiting(); });
          } catch (const std::system_error& e) {
            log_warn(log_target, std::string("cannot start the bridge's watch: ") + e.what());
          }
        }
        if (waiter_.joinable()) {
          incoming_.push_back(std::move(arrival));
          watch_->wake();
          return;
        }
      }
    }
    close_arrival(arrival);
  }

  // Gives an admitted connection to a worker; false when the workers are gone.
  bool hand_to_worker(Arrival& arrival) {
    std::lock_guard lock(waiting_mutex_);
    if (workers_ == nullptr) return false;
    auto taken = std::make_shared<Arrival>(std::move(arrival));
    arrival.sock = INVALID_SOCKET;
    workers_->enqueue([this, taken] { serve(*taken); });
    return true;
  }

  // The watch's thread: every waiting connection, until stop_waiting().
  void watch_waiting() {
    std::vector<Arrival> waiting;
    std::vector<std::intptr_t> sockets;
    std::vector<std::uint8_t> readable;
    for (;;) {
      {
        std::lock_guard lock(waiting_mutex_);
        if (waiter_stopping_) break;
        for (auto& arrival : incoming_) waiting.push_back(std::move(arrival));
        incoming_.clear();
      }
      // Past the bound the oldest go: a page's connection brings its head at once, so it is
      // among the newest.
      while (waiting.size() > max_waiting_connections) {
        close_arrival(waiting.front());
        waiting.erase(waiting.begin());
      }
      const auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      std::erase_if(waiting, [&](Arrival& arrival) {
        if (now >= arrival.until) {
          close_arrival(arrival);
          return true;
        }
        // An admitted one waits for a place on the workers, not for bytes.
        if (arrival.admitted && take_place(arrival)) {
          if (!hand_to_worker(arrival)) close_arrival(arrival);
          return true;
        }
        next = std::min(next, arrival.until);
        return false;
      });
      sockets.clear();
      for (const auto& arrival : waiting) sockets.push_back(arrival.admitted ? std::intptr_t{-1} : static_cast<std::intptr_t>(arrival.sock));
      readable.assign(sockets.size(), 0);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (watch_->wait(sockets, readable, left) < 0) {
        log_warn(log_target, "the wait for waiting connections failed");
        break;
      }
      std::size_t index = 0;
      std::erase_if(waiting, [&](Arrival& arrival) {
        if (readable[index++] == 0) return false;
        switch (read_arrival(arrival)) {
          case Arrived::Waiting: return false;
          case Arrived::Admitted:
            if (!take_place(arrival)) {
              wait_for_place(arrival);
              return false;
            }
            if (!hand_to_worker(arrival)) close_arrival(arrival);
            return true;
          case Arrived::Closed: return true;
        }
        return true;
      });
    }
    for (auto& arrival : waiting) close_arrival(arrival);
  }

  // Serves an admitted arrival on this worker, which holds its place. One that showed the token
  // is served until it ends; one that did not, for this request only: then its place goes back
  // and its next head is awaited by the watch, or served at once when it is here already and a
  // place is free.
  void serve(Arrival& arrival) {
    for (;;) {
      const bool trusted = arrival.shows_token;
      BridgeStream stream(arrival.sock, svr_sock_, std::move(arrival.bytes));
      const bool kept = serve_connection(stream, arrival.sock, arrival.foreign, trusted);
      if (!trusted) release_tokenless_place();
      if (!kept) {
        close_arrival(arrival);
        return;
      }
      arrival.bytes = stream.take_unread();
      arrival.admitted = false;
      arrival.begun = !arrival.bytes.empty();
      // Another account's connection may not sit idle on its place: its next head begins at once.
      arrival.until = Clock::now() + (arrival.begun || arrival.foreign ? head_deadline : keep_alive_wait);
      switch (read_arrival(arrival)) {
        case Arrived::Admitted:
          if (take_place(arrival)) continue;
          wait_for_place(arrival);
          hand_to_waiter(std::move(arrival));
          return;
        case Arrived::Waiting: hand_to_waiter(std::move(arrival)); return;
        case Arrived::Closed: return;
      }
    }
  }

  // Serves the connection's requests: a trusted one's until it ends (false), another's one
  // request, answering true when the connection stays open for its next.
  bool serve_connection(BridgeStream& stream, socket_t sock, bool foreign, bool trusted) {
    for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
      // Another account's connection may not sit idle on its place: its next head begins at once.
      const auto idle = foreign ? head_deadline : keep_alive_wait;
      if (!stream.wait_readable(std::chrono::steady_clock::now() + idle)) return false;
      bool too_large = false;
      const auto head = stream.read_head(std::chrono::steady_clock::now() + head_deadline, too_large);
      if (!head) {
        if (too_large) {
          stream.write_all(refusal_for(431));
          stream.linger();
        }
        return false;
      }
      const auto parsed = parse_head(*head);
      const Admission admission = parsed ? decide(*parsed) : Admission{400};
      if (admission.status != 0) {
        stream.write_all(refusal_for(admission.status));
        platform::shutdown_socket_send(sock);
        stream.linger();
        return false;
      }
      if (parsed->method == "GET" && parsed->path == "/__bridge/events") {
        // The stream takes the connection for as long as it lasts, and is written by the bridge
        // itself (see EventStream): the library's writer polled the socket twice around each
        // event's send and woke this thread for every event.
        serve_events(stream);
        return false;
      }
      // Chunked framing costs a few bytes per chunk over the body itself.
      const bool chunked = header(*parsed, "transfer-encoding") != nullptr;
      stream.set_budget(head->size() + admission.body_bound + (chunked ? admission.body_bound / 8 + 4096 : 0));
      bool closed = false;
      end_after_answer = false;
      const bool answered = process_request(stream, served + 1 == keep_alive_max_count_, closed, nullptr);
      if (end_after_answer) {
        platform::shutdown_socket_send(sock);
        stream.linger();
        return false;
      }
      if (!answered || closed || stream.stopping()) return false;
      if (!trusted) return true;
    }
    return false;
  }

  std::mutex waiting_mutex_;
  std::vector<Arrival> incoming_;  // handed over, not yet taken by the watch's thread
  bool waiter_stopping_ = false;
  std::thread waiter_;
  std::optional<platform::SocketWatch> watch_;
  httplib::TaskQueue* workers_ = nullptr;
};

// The library's task queue for the bridge: the worker pool, and before the pool ends (when the
// server stops listening) the watch of waiting connections, which hands connections to it.
class BridgeWorkers final : public httplib::TaskQueue {
 public:
  explicit BridgeWorkers(BridgeHttp& server) : server_(server), pool_(make_worker_pool()) { server_.use_workers(pool_.get()); }
  void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
  void shutdown() override {
    server_.stop_waiting();
    pool_->shutdown();
  }

 private:
  BridgeHttp& server_;
  std::unique_ptr<httplib::TaskQueue> pool_;
};

}  // namespace

std::string bridge_token_from_environment() {
  if (const char* env = std::getenv("PELIO_BRIDGE_TOKEN"); env != nullptr && *env != '\0') return env;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no random source: refuse to run unprotected
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

struct BridgeServer::Impl {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WebAssetSource> assets;
  AccessCheck access;
  BridgeOptions options;
  BridgeHttp server;
  std::thread thread;
  int bound_port = 0;
  std::mutex queues_mutex;
  std::vector<std::shared_ptr<EventStream>> queues;
  bool stopping = false;  // under queues_mutex: no stream opens after stop()
  std::mutex stop_mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;

  bool host_is_ours(const std::string& host) const {
    const std::string port = std::to_string(bound_port);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  }

  bool origin_is_ours(std::string_view origin) const {
    const std::string port = std::to_string(bound_port);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  }


  // The front door's decision on a head, before a byte of the body is read: the checks of admit()
  // and the body's bound for the route.
  Admission decide(const RequestHead& head) const {
    if (head.repeated_host_or_origin != 0) return {400};
    const std::string* host = header(head, "host");
    const std::string* origin = header(head, "origin");
    if (host == nullptr || !host_is_ours(*host) || (origin != nullptr && !origin_is_ours(*origin))) return {403};
    const std::string* given = header(head, "x-pelio-token");
    const bool shows_token = given != nullptr && same_secret(*given, options.token);
    if (!shows_token && !is_page_file_request(head.method, head.path)) return {403};
    const std::size_t bound = head.method == "POST" && head.path == "/__bridge/invoke" ? bridge_invoke_body_limit : 0;
    if (const std::string* framing = header(head, "transfer-encoding")) {
      if (bound == 0 || lower(*framing) != "chunked") return {bound == 0 ? 413 : 400};
    }
    if (const std::string* length = header(head, "content-length")) {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (error != std::errc{} || end != length->data() + length->size()) return {400};
      if (value > bound) return {413};
    }
    return {0, bound, shows_token};
  }

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(bound_port); }

  // Host/Origin and token checks shared by every route (the front door has made them already;
  // these hold for a request that reaches a handler some other way). Returns false after
  // answering 403.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (!host_is_ours(req.get_header_value("Host")) ||
        (req.has_header("Origin") && !origin_is_ours(req.get_header_value("Origin"))) ||
        (!shows_token(req) && !is_page_file_request(req.method, req.path))) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return false;
    }
    return true;
  }

  bool shows_token(const httplib::Request& req) const {
    return same_secret(req.get_header_value("X-Pelio-Token"), options.token);
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    // The asset rules percent-decode the path themselves, after their trailing-slash rule, so
    // they get the target as the client sent it. Opening /?token=TOKEN serves the entry page as
    // any other visit; the page keeps the token (see web/src/shell/ipc.ts) and takes it out of
    // the address bar. Only a request that shows the token, in its header or on that first
    // visit, gets the entry page with its first-screen mark, which tells whether someone is
    // signed in.
    const std::string target = req.target.empty() ? req.path : req.target;
    const bool trusted = shows_token(req) || (req.has_param("token") && same_secret(req.get_param_value("token"), options.token));
    auto asset = trusted ? assets->resolve(target) : assets->resolve_unmarked(target);
    for (const auto& [name, value] : options.page_headers) res.set_header(name, value);
    if (!asset) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-store");
    if (asset->brotli) {
      const std::string accepted = req.get_header_value("Accept-Encoding");
      if (accepted.find("br") != std::string::npos) {
        res.set_header("Content-Encoding", "br");
        send_as_is(res, std::move(asset->body), asset->content_type);
        return;
      }
      // A client that does not speak brotli (curl, a test, a plain HTTP page) gets the bytes.
      auto plain = brotli_decompress(asset->body);
      if (!plain) {
        res.status = 500;
        return;
      }
      send_as_is(res, std::move(*plain), asset->content_type);
      return;
    }
    // A body the asset layer made for this request (the marked entry document) goes out as it
    // stands: compressed again at brotli's top level it held the page's first byte back ~35 ms,
    // for nothing on a loopback connection.
    send_as_is(res, std::move(asset->body), asset->content_type);
  }

  // Sent through a content provider of fixed length: the HTTP library compresses a plain body
  // of a text type again on its own for a client that accepts brotli or gzip.
  static void send_as_is(httplib::Response& res, std::string body, const std::string& content_type) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), content_type.c_str(),
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(shared->data() + offset, length);
                             });
  }

  // A command answer of this size (a grouping, the core's groups or rules, a delay test of
  // thousands of nodes) was built on a runtime worker, whose arena keeps the freed buffer; its
  // pages are handed back once it is sent, or each worker holds its last large answer.
  static constexpr std::size_t large_answer = 256 * 1024;

  static void send_answer(httplib::Response& res, std::string body) {
    if (body.size() < large_answer) {
      send_as_is(res, std::move(body), "application/json");
      return;
    }
    // The releaser owns the text and frees it when the response is done with it; the provider,
    // which the response never calls after that, only reads it.
    auto owned = std::make_shared<std::string>(std::move(body));
    const std::string* text = owned.get();
    res.set_content_provider(
        text->size(), "application/json",
        [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(text->data() + offset, length);
        },
        [owned](bool) {
          std::string().swap(*owned);
          platform::release_freed_memory();
        });
  }

  // The body of a command call, read through the library's decoding (a gzip, deflate or brotli
  // body arrives inflated) and bounded by what it inflates to: past bridge_invoke_body_limit the
  // reading stops there, the call is refused with 413 and the connection ends. The bound on the
  // bytes sent alone would let a small compressed body grow without end.
  void invoke_with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    if (!admit(req, res)) return;
    std::string body;
    bool too_large = false;
    const bool whole = read([&](const char* data, std::size_t length) {
      if (length > bridge_invoke_body_limit - body.size()) {
        too_large = true;
        return false;
      }
      // Past the first MiB the buffer takes the whole bound at once rather than doubling, which
      // held the old buffer beside the new one; its pages are touched only as the body fills them.
      if (body.size() + length > body.capacity() && body.size() + length > large_body) body.reserve(bridge_invoke_body_limit);
      body.append(data, length);
      return true;
    });
    if (!whole) {
      BridgeHttp::end_after_answer = true;
      res.status = too_large ? 413 : 400;
      res.set_content(too_large ? "Payload Too Large" : "Bad Request", "text/plain");
      return;
    }
    invoke(req, std::move(body), res);
  }

  static constexpr std::size_t large_body = 1024 * 1024;

  void invoke(const httplib::Request& req, std::string body, httplib::Response& res) {
    if (!admit(req, res)) return;
    res.set_header("Cache-Control", "no-store");
    // Answers go out as they stand, like the entry document: a browser accepts brotli, and the
    // HTTP library would compress every answer at brotli's top level, which for a long one (the
    // core's rule list, a couple of megabytes) took seconds on a loopback connection.
    auto reply = [&res](int status, const nlohmann::ordered_json& body) {
      res.status = status;
      send_as_is(res, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    };
    auto parsed = parse_json_limited(body);
    std::string().swap(body);
    if (!parsed) {
      reply(400, {{"error", "invalid request body: " + parsed.error()}});
      return;
    }
    Json request = std::move(*parsed);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      reply(400, {{"error", "invalid request body: expected {\"cmd\": name, \"args\": {...}}"}});
      return;
    }
    const std::string cmd = request["cmd"].get<std::string>();
    Json args = request.contains("args") && !request["args"].is_null() ? request["args"] : Json::object();
    // admit() has refused every foreign Origin; none at all means a client holding the token
    // outside a browser, which the bridge answers as its own page.
    Caller caller{"main", req.has_header("Origin") ? req.get_header_value("Origin") : own_origin(), true};
    if (auto refusal = access(cmd, caller)) {
      reply(200, {{"error", *refusal}});
      return;
    }
    std::optional<CommandAnswer> answer;
    if (auto key = parse_plugin_command(cmd)) {
      answer = invoke_plugin(*key, args, caller);
    } else {
      answer = dispatcher->invoke_and_wait(cmd, std::move(args), caller);
    }
    if (!answer) {
      reply(200, {{"error", command_not_found_text(cmd)}});
      return;
    }
    if (answer->ok) {
      res.status = 200;
      send_answer(res, "{\"ok\":" + answer->text + "}");
    } else if (answer->error_is_json) {
      res.status = 200;
      send_as_is(res, "{\"error\":" + answer->text + "}", "application/json");
    } else {
      reply(200, {{"error", answer->text}});
    }
  }

  // Nothing when no plugin of that name has the command. A plugin answers exactly once, maybe
  // from another thread; this request's thread waits for it.
  std::optional<CommandAnswer> invoke_plugin(const PluginCommandKey& key, const Json& args, const Caller& caller) {
    Plugin* plugin = options.plugins ? options.plugins->find(key.plugin) : nullptr;
    if (plugin == nullptr) return std::nullopt;
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = answered->get_future();
    if (!plugin->invoke(key.command, args, caller, [answered](CommandAnswer given) { answered->set_value(std::move(given)); })) {
      return std::nullopt;
    }
    return answer.get();
  }

  // The event stream on an admitted connection (the front door has checked its Host, Origin
  // and token): the head and a greeting, then every event emitted from here on, until the
  // reader goes, the stream falls too far behind or the bridge stops.
  void serve_events(BridgeStream& stream) {
    auto events = std::make_shared<EventStream>(
        stream.socket(),
        "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk_of(": connected\n\n"));
    {
      std::lock_guard lock(queues_mutex);
      if (stopping) return;
      queues.push_back(events);
    }
    const int id = app->subscribe([events](const std::string& event, const std::string& payload) {
      events->push(event, payload);
    });
    events->run(io_wait, wait_slice, [&stream] { return stream.stopping(); });
    events->close();
    app->unsubscribe(id);
    std::lock_guard lock(queues_mutex);
    std::erase(queues, events);
  }
};

BridgeServer::BridgeServer(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<AppHandle> app,
                           std::shared_ptr<WebAssetSource> assets, AccessCheck access, BridgeOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->app = std::move(app);
  impl_->assets = assets ? std::move(assets) : table_web_assets(embedded_asset_table());
  impl_->access = access ? std::move(access)
                         : access_list_check(app_access_list(), [impl = impl_.get()](std::string_view origin) {
                             return impl->origin_is_ours(origin);
                           });
  impl_->options = std::move(options);
  impl_->options.page_headers = isolating_pages(std::move(impl_->options.page_headers));
  if (impl_->options.token.empty()) impl_->options.token = bridge_token_from_environment();

  auto& server = impl_->server;
  server.decide = [impl = impl_.get()](const RequestHead& head) { return impl->decide(head); };
  server.serve_events = [impl = impl_.get()](BridgeStream& stream) { impl->serve_events(stream); };
  // Event streams hold a worker each for as long as a page listens; workers start as
  // connections come and end when idle, so a back end nobody uses keeps no thread for them.
  server.new_task_queue = [&server] { return new BridgeWorkers(server); };
  server.set_keep_alive_max_count(1000);
  // Answers and event frames go out at once: the library writes headers and body separately,
  // and Nagle would hold the body back for the client's delayed acknowledgement (about 40 ms on
  // every call). The installed library is a compiled one, so this is set here, not by its macro.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(bridge_invoke_body_limit);
  // The library's own options share the port (SO_REUSEPORT): a second bridge on it would listen
  // too, and the system would split the page's connections between the two.
  server.set_socket_options([](socket_t sock) { platform::set_sole_listener_options(sock); });
  Impl* impl = impl_.get();
  // A call with a body comes through the content reader, which the library feeds inflated; one
  // without a body (refused as invalid) through the plain handler.
  server.Post("/__bridge/invoke", [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    impl->invoke_with_body(req, res, read);
  });
  server.Post("/__bridge/invoke", [impl](const httplib::Request& req, httplib::Response& res) { impl->invoke(req, req.body, res); });
  server.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_asset(req, res); });
}

BridgeServer::~BridgeServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool BridgeServer::bind() {
  if (impl_->bound_port > 0) return true;
  const std::string host(build_settings::bridge_host);
  if (impl_->options.port == 0) {
    impl_->bound_port = impl_->server.bind_to_any_port(host);
  } else {
    impl_->bound_port = impl_->server.bind_to_port(host, impl_->options.port) ? impl_->options.port : -1;
  }
  if (impl_->bound_port <= 0) return false;
  impl_->server.widen_listen_queue();
  return true;
}

bool BridgeServer::start() {
  if (!bind()) return false;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    std::lock_guard lock(impl->stop_mutex);
    impl->stopped = true;
    impl->stopped_cv.notify_all();
  });
  log_info(log_target, "Loopback bridge listening", {{"url", url()}});
  return true;
}

void BridgeServer::wait() {
  std::unique_lock lock(impl_->stop_mutex);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(impl_->queues_mutex);
    impl_->stopping = true;
    for (auto& queue : impl_->queues) queue->close();
  }
  impl_->server.stop();
}

std::uint16_t BridgeServer::port() const { return static_cast<std::uint16_t>(impl_->bound_port); }

const std::string& BridgeServer::token() const { return impl_->options.token; }

bool BridgeServer::is_own_origin(std::string_view origin) const { return impl_->origin_is_ours(origin); }

std::string BridgeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/"; }

}  // namespace pelio
