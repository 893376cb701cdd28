// Asio's coroutine support uses std::exchange without including <utility>.
#include <utility>

#include "relay/controller_relay.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "core_process.h"
#include "platform/relay_support.h"
#include "service_log.h"

namespace pelio::helper::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The order of the members matters. Destroying io destroys the sessions still suspended in it, and
// these use options and open_connections, so both are declared before io and outlive it. The
// acceptor needs io to exist first.
struct ControllerRelay::State {
  explicit State(RelayOptions o) : options(std::move(o)) {}
  RelayOptions options;
  // 0 means not announced yet. Atomic because core_listening may be called from another thread
  // while the relay's thread reads it.
  std::atomic<std::uint16_t> core_port{0};
  std::size_t open_connections = 0;  // the relay's thread alone
  std::uint16_t port = 0;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

using State = ControllerRelay::State;
using Request = http::request<http::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

// An inline reload may carry a whole configuration, written as JSON text.
constexpr std::size_t max_request_body = 2 * max_config_bytes + 64 * 1024;

// Gives back the place accept_loop took, however the session ends: by return, by exception or by
// its frame being destroyed with io.
struct Counted {
  State& state;
  ~Counted() { --state.open_connections; }
};

asio::awaitable<void> write_answer(beast::tcp_stream& client, const Request& request, unsigned status,
                                   const std::string& json_body, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
  // An empty text, as in the policy's 405 refusals, sends neither a body nor a content type.
  if (!json_body.empty()) {
    response.set(http::field::content_type, "application/json");
    response.body() = json_body + "\n";
  }
  response.keep_alive(keep_alive);
  response.prepare_payload();
  co_await http::async_write(client, response, asio::use_awaitable);
}

// The port of the core's controller once the core has said where it is; 0 when it has not in time.
asio::awaitable<std::uint16_t> core_port(State& state) {
  const auto deadline = std::chrono::steady_clock::now() + state.options.core_wait;
  asio::steady_timer timer(state.io);
  // The port is set by another thread that wakes nobody here, so it is looked up every 20 ms. A
  // port already known is returned without any wait.
  while (state.core_port.load() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return 0;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return state.core_port.load();
}

// A connection to the core's controller, once the core has said where it is.
asio::awaitable<std::optional<beast::tcp_stream>> connect_core(State& state) {
  if (co_await core_port(state) == 0) co_return std::nullopt;
  beast::tcp_stream stream(state.io);
  boost::system::error_code ec;
  co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), state.core_port.load()),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::optional<beast::tcp_stream>(std::move(stream));
}

std::string_view text(beast::string_view view) { return {view.data(), view.size()}; }

const std::string core_down = R"({"message":"The core's controller is not answering"})";

// What one side of a WebSocket pair sends goes to the other; when either ends, both are closed.
asio::awaitable<void> pump(std::shared_ptr<WebSocket> from, std::shared_ptr<WebSocket> to) {
  // Two pumps serve a pair, one for each direction, so each stream has at most one read and one
  // write under way, as Beast requires.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      co_await from->async_read(buffer, asio::use_awaitable);
      // Text or binary is a property of each message and has to be set before it is written on.
      to->text(from->got_text());
      co_await to->async_write(buffer.data(), asio::use_awaitable);
      // Without this the next message would be appended to the one already sent.
      buffer.consume(buffer.size());
    }
  } catch (const boost::system::system_error&) {
  }
  // Closing both sockets makes the other pump's pending read fail, so it ends as well. By then a
  // socket may already be closed, hence the ignored error.
  boost::system::error_code ignored;
  beast::get_lowest_layer(*from).socket().close(ignored);
  beast::get_lowest_layer(*to).socket().close(ignored);
}

// The core's handshake comes before the client's is accepted: until then the client can still be
// given a plain HTTP answer, such as the core's own refusal.
asio::awaitable<void> relay_websocket(State& state, beast::tcp_stream client, Request request) {
  auto core = co_await connect_core(state);
  if (!core) {
    co_await write_answer(client, request, 503, core_down, false);
    co_return;
  }
  auto upstream = std::make_shared<WebSocket>(std::move(*core));
  // The core knows only its own secret, so that goes into the handshake, while the client's token
  // is cut out of the target.
  upstream->set_option(websocket::stream_base::decorator(
      [secret = state.options.core_secret](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + secret); }));
  websocket::response_type answer;
  boost::system::error_code ec;
  co_await upstream->async_handshake(answer, "127.0.0.1:" + std::to_string(state.core_port.load()),
                                     without_token(text(request.target())), asio::redirect_error(asio::use_awaitable, ec));
  // A 404 from the core reaches the client as 404; status 0 or 101 is no refusal to pass on and
  // becomes 502.
  if (ec) {
    // The core answered without taking the stream (an unknown level, a missing route): its answer.
    const unsigned status = answer.result_int() == 0 || answer.result_int() == 101 ? 502 : answer.result_int();
    // write_answer adds a line feed itself, so those of the core's answer are taken off first.
    std::string body = answer.body();
    while (!body.empty() && body.back() == '\n') body.pop_back();
    co_await write_answer(client, request, status, body, false);
    co_return;
  }
  auto downstream = std::make_shared<WebSocket>(std::move(client));
  // The client's upgrade request was already read by the session, so it is handed over instead of
  // being read from the socket.
  co_await downstream->async_accept(request, asio::use_awaitable);
  // One direction runs on its own and the other is awaited here, which keeps the session, and its
  // place in the connection count, in use. The shared pointers keep both streams until the last
  // pump has ended.
  asio::co_spawn(state.io, pump(downstream, upstream), asio::detached);
  co_await pump(upstream, downstream);
}

// The core's answer to one request, passed on piece by piece as it arrives (a stream never ends).
asio::awaitable<bool> relay_response(beast::tcp_stream& core, beast::flat_buffer& core_buffer, beast::tcp_stream& client,
                                     const Request& request) {
  // With buffer_body the caller supplies the memory, so an answer of any length passes through one
  // 16 KiB piece.
  http::response_parser<http::buffer_body> response;
  // A stream has no end. (Beast takes an unset limit for one that every length exceeds.)
  response.body_limit(std::numeric_limits<std::uint64_t>::max());
  // An answer to HEAD may declare a length but carries no body; without this the parser would wait
  // for bytes that never come.
  if (request.method() == http::verb::head) response.skip(true);
  co_await http::async_read_header(core, core_buffer, response, asio::use_awaitable);
  auto& head = response.get();
  // Read before the next line overwrites it: the core's wish concerns the connection to the core,
  // the client's the one to the client.
  const bool core_keeps = head.keep_alive();
  head.keep_alive(request.keep_alive());
  http::serializer<false, http::buffer_body> serializer{head};
  co_await http::async_write_header(client, serializer, asio::use_awaitable);
  std::array<char, 16 * 1024> piece{};
  for (;;) {
    if (!response.is_done()) {
      head.body().data = piece.data();
      head.body().size = piece.size();
      boost::system::error_code ec;
      co_await http::async_read_some(core, core_buffer, response, asio::redirect_error(asio::use_awaitable, ec));
      // Means that the piece is full, not that the read failed.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      // After the read, size holds the room left over: with 16000 of 16384 left, 384 bytes
      // arrived. The parser also moved data forward, so it is set back to the start.
      head.body().size = piece.size() - head.body().size;
      head.body().data = piece.data();
      head.body().more = !response.is_done();
      // The read may have taken in only chunk framing, which leaves nothing to write yet.
      if (head.body().size == 0 && head.body().more) continue;
    } else {
      // The answer is already complete, for instance right after its head. An empty last piece
      // lets the serializer finish.
      head.body().data = nullptr;
      head.body().size = 0;
      head.body().more = false;
    }
    boost::system::error_code ec;
    co_await http::async_write(client, serializer, asio::redirect_error(asio::use_awaitable, ec));
    // Here it means that the piece is written and the serializer wants the next one.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    if (serializer.is_done()) break;
  }
  co_return core_keeps;
}

// Header fields that belong to one hop, or that the relay sets itself.
bool passes_on(http::field field) {
  // The secret, the host, the length and the connection fields are set anew on the outgoing
  // request. Field names Beast does not know fall under the default and are passed on.
  switch (field) {
    case http::field::authorization:
    case http::field::host:
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::transfer_encoding:
    case http::field::content_length:
    case http::field::expect:
    case http::field::te:
    case http::field::trailer:
    case http::field::upgrade:
      return false;
    default:
      return true;
  }
}

asio::awaitable<void> session(State& state, tcp::socket socket) {
  const Counted counted{state};
  beast::tcp_stream client(std::move(socket));
  beast::flat_buffer buffer;
  // The connection to the core and its read buffer are kept from one request to the next and
  // belong together.
  std::optional<beast::tcp_stream> core;
  beast::flat_buffer core_buffer;
  bool first = true;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      // A body's size is judged only once the secret is (Beast would turn a declared length past
      // the limit away at the head, before the secret is known).
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // Only a client that knows the secret may keep a connection waiting.
      if (first) client.expires_after(state.options.first_request_timeout);
      co_await http::async_read_header(client, buffer, parser, asio::use_awaitable);
      // The limit would otherwise stay in force for later reads and writes and cut off a long
      // stream.
      client.expires_never();
      const bool upgrade = websocket::is_upgrade(parser.get());
      // A copy, because it is still used after the request has been moved out of the parser.
      const std::string target(text(parser.get().target()));
      // A browser's preflight carries no secret; the core answers it as it would anyone.
      const bool preflight = parser.get().method() == http::verb::options;
      if (!preflight && !authorized(state.options.account.secret, text(parser.get()[http::field::authorization]), target,
                                       upgrade)) {
        co_await write_answer(client, parser.get(), 401, R"({"message":"Unauthorized"})", false);
        // The body is still unread on the connection, so no further request could be read from it.
        break;
      }
      first = false;
      // Judges a declared length only. A chunked body declares none and counts as 0 here; the
      // limit set below stops it while it is read.
      if (parser.content_length().value_or(0) > max_request_body) {
        co_await write_answer(client, parser.get(), 400, R"({"message":"Body invalid"})", false);
        break;
      }
      parser.body_limit(max_request_body);
      if (!parser.is_done()) co_await http::async_read(client, buffer, parser, asio::use_awaitable);
      Request request = parser.release();
      // A reload names the core's controller again, so the decision waits for the core's port.
      const std::uint16_t port = co_await core_port(state);
      if (port == 0) {
        co_await write_answer(client, request, 503, core_down, false);
        break;
      }
      const auto decision = state.options.policy.decide(
          RelayRequest{text(request.method_string()), target, request.body(), upgrade},
          CoreController{port, state.options.core_secret});
      if (upgrade && std::holds_alternative<Forward>(decision)) {
        // The client's stream is moved away, so the session must not touch it again and returns.
        co_await relay_websocket(state, std::move(client), std::move(request));
        co_return;
      }
      if (const auto* refusal = std::get_if<Refusal>(&decision)) {
        // The target is logged only up to its "?", since the query may hold the token:
        // "/logs?token=abc" is logged as "/logs". Method and path are cut to 16 and 64 characters.
        log_core_line("Controller request refused: " + std::string(text(request.method_string()).substr(0, 16)) + " " +
                      target.substr(0, target.find('?')).substr(0, 64) + " (" + std::to_string(refusal->status) + ")");
        co_await write_answer(client, request, refusal->status, refusal->message, request.keep_alive());
        if (!request.keep_alive()) break;
        continue;
      }
      const auto& forward = std::get<Forward>(decision);
      Request out;
      // HTTP/1.1 towards the core whatever the client speaks, as that connection is to be kept.
      out.version(11);
      out.method_string(request.method_string());
      out.target(forward.target);
      // insert keeps repeated fields, where set would leave only the last one.
      for (const auto& field : request) {
        if (passes_on(field.name())) out.insert(field.name_string(), field.value());
      }
      out.set(http::field::host, "127.0.0.1:" + std::to_string(state.core_port.load()));
      if (!preflight) out.set(http::field::authorization, "Bearer " + state.options.core_secret);
      // An empty text from the policy also replaces the client's body, as for POST /configs/geo;
      // only when the policy names none is the client's own sent.
      out.body() = forward.body ? *forward.body : request.body();
      out.keep_alive(true);
      out.prepare_payload();
      // A kept connection the core has closed in the meantime is made again, once.
      bool core_keeps = false;
      // If the core closed the kept connection, the write or the reading of the answer's head
      // fails, core is reset, and attempt 1 connects afresh. A failure then ends the session.
      for (int attempt = 0;; ++attempt) {
        if (!core) {
          auto made = co_await connect_core(state);
          if (made) core.emplace(std::move(*made));
          // Bytes left from the old connection would be taken for the start of the new one's
          // answer.
          core_buffer.clear();
          if (!core) break;
          out.set(http::field::host, "127.0.0.1:" + std::to_string(state.core_port.load()));
        }
        boost::system::error_code ec;
        co_await http::async_write(*core, out, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          try {
            core_keeps = co_await relay_response(*core, core_buffer, client, request);
            break;
          } catch (const boost::system::system_error& failure) {
            // Only a failure before the core's answer began may be tried again.
            if (attempt > 0 || failure.code() != http::error::end_of_stream) throw;
          }
        } else if (attempt > 0) {
          throw boost::system::system_error(ec);
        }
        core.reset();
      }
      if (!core) {
        // The request was read completely and nothing was sent back yet, so the client's
        // connection can go on after the 503.
        co_await write_answer(client, request, 503, core_down, request.keep_alive());
      } else if (!core_keeps) {
        core.reset();
      }
      if (!request.keep_alive()) break;
    }
    boost::system::error_code ignored;
    client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> accept_loop(State& state) {
  while (state.acceptor.is_open()) {
    boost::system::error_code ec;
    tcp::socket socket = co_await state.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The acceptor was closed. Other errors, such as too few file descriptors, may return at
      // once, so the pause keeps the loop from spinning.
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(state.io, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (state.open_connections >= state.options.max_connections) {
      socket.close(ec);
      continue;
    }
    // Counted here and not in the session, so that the check above sees it before the next accept.
    ++state.open_connections;
    asio::co_spawn(state.io, session(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

TextResult<std::unique_ptr<ControllerRelay>> ControllerRelay::open(RelayOptions options) {
  auto state = std::make_unique<State>(std::move(options));
  const auto& host = state->options.account.host;
  boost::system::error_code ec;
  asio::ip::address address = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                                  : asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::unexpected("the controller's address is not on loopback: " + host);
  const tcp::endpoint endpoint(address, state->options.account.port);
  // Holds ec by reference, so the message tells the error of the step that has just failed.
  const auto failed = [&](const char* step) {
    return std::unexpected("cannot " + std::string(step) + " " + host + ":" +
                           std::to_string(state->options.account.port) + ": " + ec.message());
  };
  if (state->acceptor.open(endpoint.protocol(), ec)) return failed("open a listener for");
  if (platform::listeners_reuse_address()) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (state->acceptor.bind(endpoint, ec)) return failed("listen at");
  if (state->acceptor.listen(asio::socket_base::max_listen_connections, ec)) return failed("listen at");
  // With port 0 the system picks one, and only the bound socket knows which. It is stored before
  // the thread starts and not changed afterwards, so port() needs no lock.
  state->port = state->acceptor.local_endpoint(ec).port();
  // Queued before the thread starts, because run() returns at once when io has no work.
  asio::co_spawn(state->io, accept_loop(*state), asio::detached);
  // The thread refers to the State itself: the unique_ptr is moved into the relay below, but the
  // object stays where it is.
  State& running = *state;
  state->thread = std::thread([&running] { running.io.run(); });
  return std::unique_ptr<ControllerRelay>(new ControllerRelay(std::move(state)));
}

ControllerRelay::ControllerRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

// stop() makes run() return once the current handler is done, and join waits for that. Only then
// may this thread touch the acceptor. The sessions still open are destroyed with io, which closes
// their sockets.
ControllerRelay::~ControllerRelay() {
  state_->io.stop();
  state_->thread.join();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t ControllerRelay::port() const { return state_->port; }

// Requests waiting in core_port notice the value at their next look, within about 20 ms. A later
// port applies to new connections to the core; one already kept stays as it is.
void ControllerRelay::core_listening(std::uint16_t port) { state_->core_port.store(port); }

}  // namespace pelio::helper::relay
