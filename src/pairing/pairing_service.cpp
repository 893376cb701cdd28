#include "pairing/pairing_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "system/adapter_source.h"
#include "utils/clock.h"
#include "utils/io_error.h"
#include "utils/log.h"
#include "utils/stop_channel.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::pairing";

// Each failure begins with a code the pages act on and show in their own language; the text after
// it is for the log and for a reader of the raw answer.
constexpr std::string_view no_port_text = "PAIRING_NO_PORT: 端口 38888 已被其他程序占用，无法开始配对";
constexpr std::string_view no_address_text = "PAIRING_NO_ADDRESS: 无法获取本机 IP 地址，请检查网络连接";
constexpr std::string_view server_failed_text = "PAIRING_SERVER_FAILED: 启动 HTTP 服务器失败: ";
constexpr std::string_view no_session_text = "PAIRING_NO_SESSION: 无活动的配对会话";
constexpr std::string_view expired_text = "PAIRING_EXPIRED: 配对已过期";
constexpr std::string_view guessing_ended_text = "PAIRING_ENDED: 配对码错误次数过多，配对已结束";

bool usable_pairing_address(const platform::UnicastAddress& address) {
  if (!address.ipv4) return false;
  if (address.bytes[0] == 127) return false;
  return !(address.bytes[0] == 169 && address.bytes[1] == 254);
}

constexpr std::chrono::milliseconds linger_time{500};
constexpr std::size_t linger_bytes = 1024 * 1024;

// What the server thread and its connection threads share. Each connection holds it until it
// ends, and the server waits for the last one before it reports that it stopped.
struct ServerShared {
  std::shared_ptr<SessionSlot> slot;
  std::shared_ptr<const Clock> clock;
  PairingRequestLimits limits;

  // A connection holding a place. `connection` is valid while the entry is listed: its thread
  // takes the entry out before it closes the socket.
  struct Place {
    std::uint64_t id = 0;
    std::string peer;
    platform::TcpConnection* connection = nullptr;
    std::chrono::steady_clock::time_point since;  // accepted, or last done with a reply
    bool answering = false;                       // a whole request is being answered
  };

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // connection threads, also those that gave way and are ending
  std::uint64_t next_id = 0;
  std::vector<Place> places;

  // How often each address was given a place lately: a neighbour that reconnects all the time
  // is told from a phone that sent its one request and waits for the answer. Counted in windows
  // of a few seconds; the table is bounded, and an address it has no room for counts as new.
  struct Arrivals {
    std::uint32_t count = 0;     // in the window begun at `window`
    std::uint32_t previous = 0;  // in the window before it
    std::chrono::steady_clock::time_point window;
  };
  static constexpr std::chrono::seconds arrivals_window{5};
  static constexpr std::size_t arrivals_kept = 1024;
  std::map<std::string, Arrivals, std::less<>> arrivals;

  // Brings an entry's windows up to `now`: the one just ended becomes the previous one.
  static void roll(Arrivals& entry, std::chrono::steady_clock::time_point now) {
    const auto age = now - entry.window;
    if (age < arrivals_window) return;
    entry.previous = age < 2 * arrivals_window ? entry.count : 0;
    entry.count = 0;
    entry.window = now;
  }

  std::uint32_t recent_arrivals(const std::string& peer, std::chrono::steady_clock::time_point now) {
    const auto found = arrivals.find(peer);
    if (found == arrivals.end()) return 0;
    roll(found->second, now);
    return found->second.count + found->second.previous;
  }

  void count_arrival(const std::string& peer, std::chrono::steady_clock::time_point now) {
    auto found = arrivals.find(peer);
    if (found == arrivals.end()) {
      if (arrivals.size() >= arrivals_kept) {
        std::erase_if(arrivals, [&](const auto& entry) { return now - entry.second.window >= 2 * arrivals_window; });
        if (arrivals.size() >= arrivals_kept) return;
      }
      found = arrivals.emplace(peer, Arrivals{0, 0, now}).first;
    }
    roll(found->second, now);
    ++found->second.count;
  }

  // Takes a place for `connection` from `peer`; none when that peer is at its share, or every
  // place is answering a request. A full server makes a waiting place give way: its connection
  // is shut, which ends its thread's wait at once.
  std::optional<std::uint64_t> admit(const std::string& peer, platform::TcpConnection& connection) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto from_peer = static_cast<std::size_t>(
        std::count_if(places.begin(), places.end(), [&](const Place& place) { return place.peer == peer; }));
    if (from_peer >= limits.max_connections_per_peer) return std::nullopt;
    if (places.size() >= limits.max_connections) {
      // The place that gives way belongs to the address holding the most places; among those
      // holding as many, to the one that came back most often lately; then the longest waiting
      // place. An address new to the server (a phone beside many neighbours) always gets a place,
      // and keeps it until its request is read, however fast the neighbours reconnect: when every
      // address holds one place, one that came back most gives its place up first.
      auto held = [&](const std::string& address) {
        return std::count_if(places.begin(), places.end(), [&](const Place& place) { return place.peer == address; });
      };
      auto victim = places.end();
      std::ptrdiff_t victim_held = 0;
      std::uint32_t victim_arrivals = 0;
      for (auto place = places.begin(); place != places.end(); ++place) {
        if (place->answering) continue;
        const auto count = held(place->peer);
        const auto came = recent_arrivals(place->peer, now);
        const bool before =
            victim == places.end() || count > victim_held ||
            (count == victim_held && (came > victim_arrivals || (came == victim_arrivals && place->since < victim->since)));
        if (before) {
          victim = place;
          victim_held = count;
          victim_arrivals = came;
        }
      }
      if (victim == places.end()) return std::nullopt;
      victim->connection->shutdown_both();
      places.erase(victim);
    }
    count_arrival(peer, now);
    const std::uint64_t id = ++next_id;
    places.push_back(Place{id, peer, &connection, now, false});
    ++running;
    return id;
  }
  // Marks whether the place is answering a whole request (and so may not be taken from it).
  void set_answering(std::uint64_t id, bool answering) {
    std::lock_guard lock(mutex);
    for (auto& place : places) {
      if (place.id != id) continue;
      place.answering = answering;
      place.since = std::chrono::steady_clock::now();
    }
  }
  // Gives the place up (when it did not already give way); the socket may be closed after this.
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(places, [id](const Place& place) { return place.id == id; });
  }
  void ended() {
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return running == 0; });
  }
};

// The server's listening socket, shared with the handle so that stopping frees the port at once:
// a start that follows finds 38888 free again rather than held for the rest of the accepting
// thread's wait.
struct ListenerHold {
  std::mutex mutex;
  std::condition_variable closed;
  std::optional<platform::TcpListener> listener;  // emptied (closed) by the server thread only

  // Wakes the accepting thread and waits until it has closed the socket.
  void close_now(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex);
    if (listener) listener->shutdown();
    closed.wait_for(lock, longest, [this] { return !listener.has_value(); });
  }
  void close_here() {
    std::lock_guard lock(mutex);
    listener.reset();
    closed.notify_all();
  }
};

struct ServerContext {
  std::shared_ptr<ListenerHold> listener;
  std::shared_ptr<ServerShared> shared;
  StopReceiver stop;
  std::chrono::milliseconds accept_wait;
};

void serve_connection(platform::TcpConnection& connection, ServerShared& shared, std::uint64_t id) {
  auto request = read_pairing_request(connection, shared.limits);
  std::string reply;
  if (request) {
    shared.set_answering(id, true);
    reply = pairing_reply_bytes(handle_pairing_request(*request, *shared.slot, shared.clock->steady_now()));
  } else if (request.error() == RequestReadFailure::Malformed) {
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    return;
  }
  // A peer that does not take its reply is the peer's problem; the other connections go on.
  const bool sent = connection.write_all(reply, std::chrono::steady_clock::now() + shared.limits.read_timeout).has_value();
  shared.set_answering(id, false);
  if (!sent) return;
  // Closing with request bytes still unread (a body above the cap) would reset the connection and
  // could destroy the reply before the peer reads it: end the sending side and let the peer close
  // first, reading and dropping what it still sends, for a short while at most.
  connection.shutdown_send();
  const auto deadline = std::chrono::steady_clock::now() + linger_time;
  char buffer[4096];
  for (std::size_t drained = 0; drained < linger_bytes;) {
    auto got = connection.read_some(buffer, sizeof buffer, deadline);
    if (!got || *got == 0) break;
    drained += *got;
  }
}

// Each connection gets a thread of its own, so a slow or idle peer never holds up another; the
// limits on connections keep their number small, and each ends by its deadlines or when it
// gives way.
void start_connection(platform::TcpConnection accepted, const std::shared_ptr<ServerShared>& shared) {
  // Shared with the thread, so the socket stays open until the place is given up on every path.
  auto connection = std::make_shared<platform::TcpConnection>(std::move(accepted));
  const std::string peer = connection->peer_address();
  const auto id = shared->admit(peer, *connection);
  if (!id) return;  // closed at once
  try {
    std::thread([connection, shared, id = *id]() mutable {
      serve_connection(*connection, *shared, id);
      shared->leave(id);
      connection.reset();
      shared->ended();
    }).detach();
  } catch (const std::system_error&) {
    shared->leave(*id);
    shared->ended();
  }
}

void run_pairing_server(ServerContext context) {
  // Only this thread empties the hold, so the listener stays while the loop uses it; a stop
  // shuts it down, which ends the wait at once.
  platform::TcpListener& listener = *context.listener->listener;
  while (!context.stop.ready()) {
    auto accepted = listener.accept(context.accept_wait);
    if (!accepted) break;
    if (*accepted) start_connection(std::move(**accepted), context.shared);
  }
  // The port is free, every connection over and the slot released by the time the line says the
  // server stopped.
  {
    std::lock_guard lock(context.shared->slot->mutex);
    context.shared->slot->serving = false;
  }
  context.listener->close_here();
  context.shared->wait_idle();
  context.shared->slot.reset();
  log_info(log_target, "配对服务器已停止");
}

}  // namespace

std::vector<std::string> collect_pairing_addresses(AdapterSource& adapters) {
  std::vector<std::string> addresses;
  if (auto listed = adapters.adapters()) {
    for (const auto& adapter : *listed) {
      for (const auto& address : adapter.addresses) {
        if (usable_pairing_address(address)) addresses.push_back(address.text);
      }
    }
  }
  if (!addresses.empty()) return addresses;
  if (auto fallback = adapters.default_route_address(); fallback && fallback->ipv4 && fallback->bytes[0] != 127) {
    addresses.push_back(fallback->text);
  }
  return addresses;
}

std::optional<std::uint32_t> draw_pairing_code() {
  constexpr std::uint64_t span = 900000;
  // Values at or above the last whole multiple of the span would favour the low codes.
  constexpr std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    const std::uint64_t value = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                                (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
    if (value < limit) return static_cast<std::uint32_t>(100000 + value % span);
  }
}

struct PairingService::Impl {
  struct Handle {
    std::optional<StopSender> stop;
    std::shared_ptr<SessionSlot> slot;
    std::uint16_t port = 0;
    std::shared_ptr<ListenerHold> listener;
  };

  PairingOptions options;
  std::mutex state_mutex;
  std::optional<Handle> handle;

  std::chrono::steady_clock::time_point now() const { return options.clock->steady_now(); }

  // A new session on `port`: a new code and a new link secret; none without random numbers.
  std::optional<PairingSession> draw_session(std::uint16_t port, std::vector<std::string> addresses) const {
    const auto code = options.draw_code();
    auto link_secret = draw_link_secret();
    if (!code || !link_secret) return std::nullopt;
    PairingSession session;
    session.code = std::to_string(*code);
    session.link_secret = std::move(*link_secret);
    session.port = port;
    session.addresses = std::move(addresses);
    session.created = now();
    return session;
  }

  // Tells a running server to stop and closes its listening socket: the port is free when this
  // returns. The connections it is serving end by their own deadlines.
  static void release(Handle& old) {
    if (old.stop) old.stop->send();
    if (old.listener) old.listener->close_now(std::chrono::seconds(2));
  }
};

PairingService::PairingService(PairingOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.clock) options.clock = std::shared_ptr<const Clock>(&system_clock_source(), [](const Clock*) {});
  if (!options.draw_code) options.draw_code = draw_pairing_code;
  impl_->options = std::move(options);
}

PairingService::~PairingService() {
  std::lock_guard lock(impl_->state_mutex);
  if (impl_->handle) Impl::release(*impl_->handle);
}

std::expected<Json, std::string> PairingService::start() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.state_mutex);
  bool reuse_server = false;
  bool keep_guesses = false;
  // The typed codes this screen answered so far: a new session, even on a new server, does not
  // give guessers a new budget while the TV keeps showing the screen.
  unsigned typed_exchanges = 0;
  if (impl.handle) {
    auto& slot = *impl.handle->slot;
    std::lock_guard session_lock(slot.mutex);
    const auto& session = slot.session;
    const auto now = impl.now();
    if (session && !session->paired && !session->expired(now) && !slot.session_ended_by_guessing() &&
        session->elapsed_seconds(now) < pairing_valid_seconds) {
      return pairing_info_json(*session, session->remaining_seconds(now), slot.typed_code_closed());
    }
    // A session that is over gives way to a new one on the server that is running: its port
    // stays the one the phones found (a new server could find it still held by the old one and
    // take the next). After a session that ended by guessing, the addresses refused in it stay
    // refused, so guessers cannot end session after session.
    reuse_server = slot.serving;
    keep_guesses = slot.session_ended_by_guessing();
    typed_exchanges = slot.typed_exchanges;
  }
  if (reuse_server) {
    auto& slot = *impl.handle->slot;
    auto addresses = impl.options.adapters ? collect_pairing_addresses(*impl.options.adapters)
                                           : collect_pairing_addresses(*adapter_source());
    auto session = addresses.empty() ? std::nullopt : impl.draw_session(impl.handle->port, std::move(addresses));
    if (session) {
      std::lock_guard session_lock(slot.mutex);
      if (slot.serving) {
        // Guessing ends sessions of the typed code only: the QR image's secret goes on, so the
        // image the phones may be scanning stays valid.
        if (keep_guesses && slot.session) {
          session->link_secret = slot.session->link_secret;
          session->link_serial = slot.session->link_serial;
        } else {
          slot.guesses.clear();
        }
        slot.session = *session;
        log_info(log_target, "配对会话已更新，端口: " + std::to_string(session->port));
        return pairing_info_json(*session, session->valid_seconds, slot.typed_code_closed());
      }
    }
    // No address or no code now: the fresh start below fails with its text and leaves nothing
    // running.
  }
  if (auto old = std::exchange(impl.handle, std::nullopt)) {
    Impl::release(*old);
    std::this_thread::sleep_for(impl.options.restart_pause);
  }

  // 38888 or nothing: the phones look for no other port, and a TV listening elsewhere would wait
  // for a phone that never comes while whatever holds 38888 answers the phones in its place. The
  // listener is kept, so no other program can take the port between the choice and the start.
  const std::uint16_t port = pairing_first_port;
  auto bound = platform::TcpListener::listen("0.0.0.0", port);
  if (!bound) {
    log_warn(log_target, "配对端口 " + std::to_string(port) + " 已被占用: " + io_error_text(bound.error()));
    return std::unexpected(std::string(no_port_text));
  }
  auto listener = std::make_shared<ListenerHold>();
  listener->listener = std::move(*bound);

  auto adapters = impl.options.adapters ? impl.options.adapters : adapter_source();
  auto addresses = collect_pairing_addresses(*adapters);
  if (addresses.empty()) return std::unexpected(std::string(no_address_text));

  auto drawn = impl.draw_session(port, std::move(addresses));
  if (!drawn) return std::unexpected(std::string(server_failed_text) + "no random numbers for the pairing secrets");
  PairingSession session = std::move(*drawn);
  auto slot = std::make_shared<SessionSlot>();
  slot->session = session;
  slot->typed_exchanges = typed_exchanges;
  auto [sender, receiver] = make_stop_channel();

  log_info(log_target, "配对服务已启动，端口: " + std::to_string(port));
  try {
    auto shared = std::make_shared<ServerShared>();
    shared->slot = slot;
    shared->clock = impl.options.clock;
    shared->limits = impl.options.limits;
    std::thread(run_pairing_server, ServerContext{listener, std::move(shared), receiver, impl.options.accept_wait}).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(server_failed_text) + io_error_text(error.code()));
  }
  impl.handle = Impl::Handle{std::move(sender), slot, port, listener};
  return pairing_info_json(session, session.valid_seconds, slot->typed_code_closed());
}

void PairingService::stop() {
  std::lock_guard lock(impl_->state_mutex);
  if (auto old = std::exchange(impl_->handle, std::nullopt)) {
    Impl::release(*old);
    log_info(log_target, "配对服务已停止");
  }
}

Json PairingService::status() {
  std::lock_guard lock(impl_->state_mutex);
  if (!impl_->handle) return nullptr;
  auto& slot = *impl_->handle->slot;
  std::lock_guard session_lock(slot.mutex);
  const auto& session = slot.session;
  if (!session || session->expired(impl_->now()) || slot.session_ended_by_guessing()) return nullptr;
  return pairing_info_json(*session, session->valid_seconds, slot.typed_code_closed());
}

std::expected<Json, std::string> PairingService::poll() {
  std::lock_guard lock(impl_->state_mutex);
  if (!impl_->handle) return std::unexpected(std::string(no_session_text));
  auto& slot = *impl_->handle->slot;
  std::lock_guard session_lock(slot.mutex);
  auto& session = slot.session;
  if (!session) return std::unexpected(std::string(no_session_text));
  const auto now = impl_->now();
  if (session->expired(now)) return std::unexpected(std::string(expired_text));
  // The TV answers this with a new session on the same server.
  if (slot.session_ended_by_guessing()) return std::unexpected(std::string(guessing_ended_text));
  // A code spent by wrong guesses gives way to a new one only as the TV asks for it, so guessers
  // get no more than one budget per poll of the TV; the answer carries the code to show. Once
  // the screen takes no typed code, no code is drawn any more.
  const bool closed = slot.typed_code_closed();
  if (!session->paired && session->code_spent() && !closed) {
    if (const auto code = impl_->options.draw_code()) {
      session->replace_code(std::to_string(*code));
      log_info(log_target, "配对码已更换");
    }
  }
  if (session->paired) return pairing_info_json(*session, session->valid_seconds, closed);
  return pairing_info_json(*session, session->remaining_seconds(now), closed);
}

namespace {
std::mutex service_mutex;
std::shared_ptr<PairingService> installed_service;
}  // namespace

std::shared_ptr<PairingService> pairing_service() {
  std::lock_guard lock(service_mutex);
  if (!installed_service) installed_service = std::make_shared<PairingService>();
  return installed_service;
}

void set_pairing_options(PairingOptions options) {
  auto replacement = std::make_shared<PairingService>(std::move(options));
  std::shared_ptr<PairingService> old;
  {
    std::lock_guard lock(service_mutex);
    old = std::exchange(installed_service, std::move(replacement));
  }
  if (old) old->stop();
}

}  // namespace pelio
