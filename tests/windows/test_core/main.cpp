// A stand-in for the proxy core in the Windows tests of the helper service: takes "-d folder
// -f file", serves a controller on the "external-controller" of the file (127.0.0.1 only; port 0
// picks a free one) with the file's "secret", and says where, as the core does: "RESTful API
// listening at: 127.0.0.1:PORT". It answers GET /version, GET /proxies, PUT /proxies/{name}, a
// delay test, PUT and PATCH /configs, and streams /traffic chunked or over a WebSocket; every
// request it gets is printed as "received METHOD TARGET BODY", so a test sees what reached it.
// An inline reload's "secret" and "external-controller" are taken at once (a core that took them
// from a reload): another address is listened on as well, so a test sees what a reload opened.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::mutex state_mutex;
std::string selected = "DIRECT";
std::string secret;

void say(const std::string& line) {
  std::lock_guard lock(state_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string value_of(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.size() >= 2 && (line.front() == '\'' || line.front() == '"') && line.back() == line.front()) {
    line = line.substr(1, line.size() - 2);
  }
  return line;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

const std::string traffic_line = R"({"up":1,"down":2})";

// The text of the JSON string field `key` of `body` (the escapes the service writes).
std::string json_field(const std::string& body, const std::string& key) {
  const std::string opening = "\"" + key + "\":\"";
  const auto at = body.find(opening);
  if (at == std::string::npos) return {};
  std::string out;
  for (std::size_t i = at + opening.size(); i < body.size() && body[i] != '"'; ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char escaped = body[++i];
    out.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped);
  }
  return out;
}

void listen_at(int port);

// What a reload names for the controller, applied.
void take_controller(const std::string& config, int own_port) {
  std::size_t start = 0;
  while (start < config.size()) {
    const std::size_t end = std::min(config.find('\n', start), config.size());
    const std::string line = config.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("secret: ")) {
      std::lock_guard lock(state_mutex);
      secret = value_of(line.substr(8));
    }
    if (line.starts_with("external-controller: ")) {
      const std::string address = value_of(line.substr(21));
      const int port = address.starts_with("127.0.0.1:") ? std::atoi(address.c_str() + 10) : 0;
      if (port != 0 && port != own_port) std::thread(listen_at, port).detach();
    }
  }
}

void serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    const std::string method(request.method_string());
    const std::string target(request.target());
    say("received " + method + " " + target + " " + one_line(request.body()));
    const bool upgrade = websocket::is_upgrade(request);
    const std::string token = target.find("token=") == std::string::npos ? "" : target.substr(target.find("token=") + 6);
    std::string expected;
    {
      std::lock_guard lock(state_mutex);
      expected = secret;
    }
    const bool allowed = expected.empty() || std::string(request[http::field::authorization]) == "Bearer " + expected ||
                         (upgrade && !token.empty() && token == expected);
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    const std::string path = target.substr(0, target.find('?'));
    if (!allowed) {
      response.result(http::status::unauthorized);
      response.body() = R"({"message":"Unauthorized"})";
    } else if (path == "/traffic" && upgrade) {
      websocket::stream<tcp::socket> stream(std::move(socket));
      stream.accept(request, ec);
      stream.text(true);
      while (!ec) {
        stream.write(asio::buffer(traffic_line), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    } else if (path == "/traffic") {
      http::response<http::empty_body> head{http::status::ok, request.version()};
      head.set(http::field::content_type, "application/json");
      head.chunked(true);
      http::response_serializer<http::empty_body> serializer{head};
      http::write_header(socket, serializer, ec);
      while (!ec) {
        asio::write(socket, http::make_chunk(asio::buffer(traffic_line + "\n")), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    } else if (path == "/version") {
      response.body() = R"({"version":"test-core"})";
    } else if (path == "/proxies" && method == "GET") {
      std::lock_guard lock(state_mutex);
      response.body() = R"({"proxies":{"GLOBAL":{"name":"GLOBAL","type":"Selector","now":")" + selected +
                        R"(","all":["DIRECT","HK 01"]}}})";
    } else if (path == "/proxies/GLOBAL" && method == "PUT") {
      const auto at = request.body().find(R"("name":")");
      if (at == std::string::npos) {
        response.result(http::status::bad_request);
        response.body() = R"({"message":"Body invalid"})";
      } else {
        const auto start = at + 8;
        std::lock_guard lock(state_mutex);
        selected = request.body().substr(start, request.body().find('"', start) - start);
        response.result(http::status::no_content);
        response.body().clear();
      }
    } else if (path.starts_with("/proxies/") && path.ends_with("/delay")) {
      response.body() = R"({"delay":42})";
    } else if (path == "/configs" && (method == "PUT" || method == "PATCH")) {
      if (method == "PUT") take_controller(json_field(request.body(), "payload"), socket.local_endpoint().port());
      response.result(http::status::no_content);
    } else {
      response.result(http::status::not_found);
      response.body() = R"({"message":"Resource not found"})";
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) return;
  }
}

// Serves the controller at 127.0.0.1:port (0: one the system picks) and says where; fails quietly.
void listen_at(int port) {
  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    say("External controller listen error: " + ec.message());
    return;
  }
  say("RESTful API listening at: 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-f") file = argv[i + 1];
  }
  std::ifstream in(file);
  int port = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("external-controller: ")) {
      const std::string address = value_of(line.substr(21));
      if (address.starts_with("127.0.0.1:")) port = std::stoi(address.substr(10));
    }
    if (line.starts_with("secret: ")) secret = value_of(line.substr(8));
  }
  if (port < 0) {
    std::fprintf(stderr, "no external-controller in %s\n", file.c_str());
    return 2;
  }

  listen_at(port);
  return 1;
}
