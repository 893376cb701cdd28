// The helper service through the real service control manager (Wine's): install, the pipe,
// START of the stand-in core, STATUS, STOP, the core's controller through the service's relay,
// the command line's answers and uninstall.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/service_ipc.h"
#include "platform/windows/win_util.h"
#include "utils/base64.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

const std::wstring pipe_name = platform::helper_service_socket_path().native();


// The registration as the manager keeps it.
struct Registration {
  std::wstring binary_path;
  DWORD start_type = 0;
  DWORD service_type = 0;
  std::wstring account;
};

std::optional<Registration> registration() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  SC_HANDLE service = ::OpenServiceW(manager, L"Pelio_service", SERVICE_QUERY_CONFIG);
  std::optional<Registration> found;
  if (service != nullptr) {
    DWORD size = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (::QueryServiceConfigW(service, config, size, &size)) {
      found = Registration{config->lpBinaryPathName, config->dwStartType, config->dwServiceType,
                           config->lpServiceStartName ? config->lpServiceStartName : L""};
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return found;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Answer {
  unsigned status = 0;  // 0: no answer
  std::string body;
};

// One request to 127.0.0.1:port, with the secret when one is given.
Answer http_call(int port, http::verb method, const std::string& target, const std::string& body = "",
                 const std::string& secret = "") {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return {};
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!secret.empty()) request.set(http::field::authorization, "Bearer " + secret);
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!ec) http::read(socket, buffer, response, ec);
  if (ec) return {};
  return {response.result_int(), response.body()};
}

// The first `lines` lines of a chunked stream.
std::string stream_lines(int port, const std::string& target, const std::string& secret, std::size_t lines) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return {};
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + secret);
  http::write(socket, request, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  if (!ec) http::read_header(socket, buffer, parser, ec);
  if (ec || parser.get().result_int() != 200 || !parser.get().chunked()) return "not a chunked stream";
  while (!ec && static_cast<std::size_t>(std::count(parser.get().body().begin(), parser.get().body().end(), '\n')) < lines) {
    http::read_some(socket, buffer, parser, ec);
  }
  return parser.get().body();
}

// The first message of a WebSocket stream, the secret given as the token.
std::string first_message(int port, const std::string& target) {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> stream(io);
  beast::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (!ec) stream.handshake("127.0.0.1", target, ec);
  if (ec) return "handshake failed: " + ec.message();
  beast::flat_buffer buffer;
  stream.read(buffer, ec);
  if (ec) return "read failed: " + ec.message();
  return beast::buffers_to_string(buffer.data());
}

int free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// GET /version on 127.0.0.1:port; the whole answer.
std::string http_get_version(int port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[1024];
    for (int n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  return reply;
}

int announced_port(const std::string& log, const std::string& marker = "[CORE] [mihomo stdout] RESTful API listening at: 127.0.0.1:") {
  const auto at = log.find(marker);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + marker.size());
}

const std::string relay_marker = "[CORE] Controller relay listening at: 127.0.0.1:";

// The service program and the stand-in core as mihomo.exe beside it, in a folder whose name
// holds a space; the service is uninstalled before and after.
class InstalledService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(PELIO_SERVICE_PROGRAM, program());
    std::filesystem::copy_file(PELIO_SERVICE_TEST_CORE, core());
    config_ = folder_.path() / "runtime.yaml";
    write_file(config_, "external-controller: 127.0.0.1:0\n");
    remove_service();
    log_offset_ = read_file(service_log()).size();
  }

  void TearDown() override { remove_service(); }

  // Uninstalls the service and waits until the next "install" can make it again: its process has
  // ended and the manager's entry is gone. A deleted service stays, marked for deletion, while
  // its process or any handle to it lives, and an install meanwhile fails (1072, 1073); under
  // load an earlier test's service takes its time to go. Generous: a bound on a hang, not a
  // speed.
  void remove_service() {
    const DWORD pid = service_process();
    run_captured(program(), {"uninstall"});
    ASSERT_TRUE(wait_until([&] { return !service_registered() && (pid == 0 || !process_running(pid)); },
                           std::chrono::seconds(90)))
        << "the service is still there: " << command("status").out << "its process " << pid
        << (process_running(pid) ? " runs" : " ended");
  }

  // Whether the manager has an entry for the service (one marked for deletion too).
  static bool service_registered() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return true;
    SC_HANDLE service = ::OpenServiceW(manager, L"Pelio_service", SERVICE_QUERY_STATUS);
    const bool registered = service != nullptr || ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
    if (service != nullptr) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return registered;
  }

  // The service's process, 0 when none runs.
  static DWORD service_process() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return 0;
    SC_HANDLE service = ::OpenServiceW(manager, L"Pelio_service", SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (service != nullptr &&
        !::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size)) {
      status.dwProcessId = 0;
    }
    if (service != nullptr) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return status.dwProcessId;
  }

  // "install", with what the program said when it failed.
  ::testing::AssertionResult installed() const {
    const auto result = command("install");
    if (result.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "install ended with " << result.exit_code << ": " << result.out << result.err;
  }

  std::filesystem::path program() const { return folder_.path() / "pelio-service.exe"; }
  std::filesystem::path core() const { return folder_.path() / "mihomo.exe"; }

  ProgramResult command(const std::string& word) const { return run_captured(program(), {word}); }

  std::string start_request() const {
    return "START|" + base64_encode(platform::win::narrow(config_.native())) + "|" +
           base64_encode(platform::win::narrow(core().native()));
  }

  // The installed service's log: in a folder beside the service's program.
  std::filesystem::path service_log() const { return folder_.path() / L"logs" / L"pelio-service.log"; }

  // What the service wrote since the test began, then what it wrote for the calling account (its
  // requests, its core's output), which goes to a file of that account's own.
  std::string log() const {
    const std::string text = read_file(service_log());
    std::string since = log_offset_ < text.size() ? text.substr(log_offset_) : std::string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(service_log().parent_path(), ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("pelio-service-") && name.ends_with(".log")) since += read_file(entry.path());
    }
    return since;
  }

  TempFolder folder_;
  std::filesystem::path config_;
  std::size_t log_offset_ = 0;
};

TEST_F(InstalledService, InstallRegistersStartsAndAnswersThePipe) {
  const auto installed = command("install");
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Service installed and started successfully\n");

  const auto registered = registration();
  ASSERT_TRUE(registered.has_value());
  // The folder's name holds a space, so the path is registered in double quotes.
  EXPECT_EQ(registered->binary_path, L"\"" + program().native() + L"\"");
  EXPECT_EQ(registered->service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(registered->start_type, static_cast<DWORD>(SERVICE_DEMAND_START));

  EXPECT_EQ(pipe_request(pipe_name, "VERSION"), "OK|" + std::string(platform::helper_service_version()));
  EXPECT_EQ(pipe_request(pipe_name, "VERSION\n"), "OK|" + std::string(platform::helper_service_version()));
  EXPECT_EQ(pipe_request(pipe_name, "version"), "ERR|Unknown command: version");
  EXPECT_EQ(command("status").out, "Running\n");

  const auto again = command("install");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: Service is already running\n");
}

TEST_F(InstalledService, StartRunsTheCoreThatStatusAndStopSee) {
  ASSERT_TRUE(installed());
  ASSERT_EQ(pipe_request(pipe_name, "VERSION"), "OK|" + std::string(platform::helper_service_version()));
  EXPECT_EQ(pipe_request(pipe_name, "STATUS"), "OK|Stopped");

  EXPECT_EQ(pipe_request(pipe_name, start_request()), "OK|Started");
  const auto status = pipe_request(pipe_name, "STATUS").value_or("");
  ASSERT_TRUE(status.starts_with("OK|Running|")) << status;
  const DWORD pid = static_cast<DWORD>(std::stoul(status.substr(11)));
  EXPECT_TRUE(process_running(pid));

  // The core's output reaches the service log. The core's own controller answers only the
  // service's secret; the account's address is the relay's, which passes the request on.
  ASSERT_TRUE(wait_until([&] { return announced_port(log()) != 0; })) << log();
  EXPECT_NE(http_get_version(announced_port(log())).find("401 Unauthorized"), std::string::npos);
  ASSERT_NE(announced_port(log(), relay_marker), 0) << log();
  EXPECT_NE(http_get_version(announced_port(log(), relay_marker)).find(R"({"version":"test-core"})"), std::string::npos);
  // The core runs in the service's own folder for the caller's account, on a copy of the file.
  EXPECT_NE(log().find("[CORE] Config dir: " + platform::win::narrow((folder_.path() / L"run").native()) + "\\core-"),
            std::string::npos)
      << log();

  EXPECT_EQ(pipe_request(pipe_name, "STOP"), "OK|Stopped");
  EXPECT_FALSE(process_running(pid));
  EXPECT_EQ(pipe_request(pipe_name, "STATUS"), "OK|Stopped");
}

// The account holds its controller's address and secret; through them it reaches the core as
// before, except for what would have the core (LocalSystem) read other files or leave the
// service's hold. What is refused never reaches the core.
TEST_F(InstalledService, TheAccountsControllerIsRelayedAndWhatWouldWidenTheCoreIsRefused) {
  const int port = free_port();
  const std::string secret = "account secret";
  write_file(config_, "mixed-port: 7890\nexternal-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: " +
                          secret + "\n");
  const auto other = folder_.path() / "another account.yaml";
  write_file(other, "mixed-port: 7890\n");
  ASSERT_TRUE(installed());
  ASSERT_EQ(pipe_request(pipe_name, start_request()), "OK|Started");
  ASSERT_TRUE(wait_until([&] { return http_call(port, http::verb::get, "/version", "", secret).status == 200; })) << log();

  // Passed through unchanged.
  auto answer = http_call(port, http::verb::get, "/proxies", "", secret);
  EXPECT_EQ(answer.status, 200U);
  EXPECT_NE(answer.body.find(R"("now":"DIRECT")"), std::string::npos) << answer.body;
  EXPECT_EQ(http_call(port, http::verb::put, "/proxies/GLOBAL", R"({"name":"HK 01"})", secret).status, 204U);
  EXPECT_NE(http_call(port, http::verb::get, "/proxies", "", secret).body.find(R"("now":"HK 01")"), std::string::npos);
  answer = http_call(port, http::verb::get, "/proxies/HK%2001/delay?timeout=5000&url=http%3A%2F%2Fcp.cloudflare.com", "",
                     secret);
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body, R"({"delay":42})");
  EXPECT_EQ(stream_lines(port, "/traffic", secret, 2), "{\"up\":1,\"down\":2}\n{\"up\":1,\"down\":2}\n");
  EXPECT_EQ(first_message(port, "/traffic?token=account%20secret"), R"({"up":1,"down":2})");
  // The account's own file again (read and checked again by the service, handed over as its
  // text), an inline reload that passes the START check, and a change it allows.
  std::string own_path;
  for (const char c : platform::win::narrow(config_.native())) own_path += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(http_call(port, http::verb::put, "/configs", R"({"path":")" + own_path + R"("})", secret).status, 204U);
  EXPECT_EQ(http_call(port, http::verb::put, "/configs", R"({"payload":"mixed-port: 7891\n"})", secret).status, 204U);
  EXPECT_EQ(http_call(port, http::verb::patch, "/configs", R"({"mode":"global"})", secret).status, 204U);

  // Refused, in the controller's own shape.
  const std::string other_path = platform::win::narrow(other.native());
  std::string escaped;
  for (const char c : other_path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  struct Refused {
    http::verb method;
    std::string target, body, secret;
    unsigned status;
    std::string message;
  };
  for (const auto& r : std::vector<Refused>{
           {http::verb::get, "/proxies", "", "", 401, "Unauthorized"},
           {http::verb::get, "/proxies", "", "wrong", 401, "Unauthorized"},
           {http::verb::put, "/configs?force=true", R"({"path":")" + escaped + R"("})", secret, 400,
            "a reload may read only the file"},
           {http::verb::put, "/configs", R"({"payload":"mixed-port: 80\n"})", secret, 400, "mixed-port uses port 80"},
           {http::verb::put, "/configs", R"({"payload":"rule-providers:\n  r: {type: file, path: C:/Users/other/x.yaml}\n"})",
            secret, 400, "outside the core's working folder"},
           {http::verb::put, "/configs",
            R"({"payload":"proxies:\n  - {name: a, type: trojan, server: h, port: 443, password: p, ca: C:/Users/other/ca.pem}\n"})",
            secret, 400, "outside the core's working folder"},
           {http::verb::patch, "/configs", R"({"Mixed-Port":80})", secret, 400, "mixed-port uses port 80"},
           {http::verb::post, "/upgrade", "", secret, 403, "upgrade"},
           {http::verb::post, "/restart", "", secret, 403, "restart"},
           {http::verb::post, "/configs/other", "", secret, 403, "no route /configs/other"},
       }) {
    SCOPED_TRACE(r.target + " " + r.body);
    answer = http_call(port, r.method, r.target, r.body, r.secret);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_TRUE(answer.body.starts_with(R"({"message":")")) << answer.body;
    EXPECT_NE(answer.body.find(r.message), std::string::npos) << answer.body;
  }
  // The updates fetch again what the running configuration names: they reach the core, without
  // the body the account sent with them.
  EXPECT_NE(http_call(port, http::verb::post, "/configs/geo", R"({"path":"C:\\elsewhere"})", secret).status, 403U);
  EXPECT_NE(http_call(port, http::verb::put, "/providers/proxies/sub", R"({"path":"C:\\elsewhere"})", secret).status, 403U);
  // A WebSocket only on a stream route.
  EXPECT_TRUE(first_message(port, "/proxies?token=account%20secret").starts_with("handshake failed")) << log();
  const std::string seen = log();
  EXPECT_NE(seen.find("received PUT /proxies/GLOBAL {\"name\":\"HK 01\"}"), std::string::npos) << seen;
  // Both reloads reached the core as texts, with the service's controller in place of the account's.
  EXPECT_NE(seen.find(R"(received PUT /configs {"path":"","payload":"mixed-port: 7891\n)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(received PUT /configs {"path":"","payload":"mixed-port: 7890\n)"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received PUT /configs {\"path\":\"\",\"payload\":\"mixed-port: 7890\\nexternal-controller: 127.0.0.1:" +
                      std::to_string(port)),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("account secret\\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received GET /proxies?"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received POST /upgrade"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received POST /restart"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received POST /configs/other"), std::string::npos) << seen;
  EXPECT_NE(seen.find("received POST /configs/geo "), std::string::npos) << seen;
  EXPECT_NE(seen.find("received PUT /providers/proxies/sub "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("elsewhere"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ca.pem"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("another account"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("mixed-port: 80"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received PATCH /configs {\"mixed-port\":80}"), std::string::npos) << seen;

  // Ended with its core: the account's address answers no more.
  EXPECT_EQ(pipe_request(pipe_name, "STOP"), "OK|Stopped");
  EXPECT_EQ(http_call(port, http::verb::get, "/version", "", secret).status, 0U);
}

// Reloads through the relay, inline and of the account's own file, that name a controller and a
// secret of the account's choosing. The stand-in core takes both from a reload, as a core that
// did would: still, the account's port never opens and the core answers only the service's
// secret, on the port it had; controllers that would reach the core past the relay are refused.
TEST_F(InstalledService, AReloadGivesTheAccountNoControllerOfItsOwn) {
  const int port = free_port();
  const std::string secret = "account secret";
  write_file(config_, "mixed-port: 7890\nexternal-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: " +
                          secret + "\n");
  ASSERT_TRUE(installed());
  ASSERT_EQ(pipe_request(pipe_name, start_request()), "OK|Started");
  ASSERT_TRUE(wait_until([&] { return http_call(port, http::verb::get, "/version", "", secret).status == 200; })) << log();
  const int core_port = announced_port(log());
  ASSERT_NE(core_port, 0) << log();

  const int chosen = free_port();
  const std::string mine = "external-controller: 127.0.0.1:" + std::to_string(chosen) + "\\nsecret: mine\\n";
  EXPECT_EQ(http_call(port, http::verb::put, "/configs", R"({"payload":"mixed-port: 7891\n)" + mine + R"("})", secret).status,
            204U)
      << log();
  write_file(config_, "mixed-port: 7890\nexternal-controller: 127.0.0.1:" + std::to_string(chosen) + "\nsecret: mine\n");
  std::string own_path;
  for (const char c : platform::win::narrow(config_.native())) own_path += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(http_call(port, http::verb::put, "/configs?force=true", R"({"path":")" + own_path + R"("})", secret).status, 204U)
      << log();
  for (const std::string& controller : {"external-controller-tls: 127.0.0.1:" + std::to_string(chosen),
                                       std::string("external-controller-unix: mine.sock"),
                                       std::string(R"(external-controller-pipe: \\\\.\\pipe\\mine)")}) {
    SCOPED_TRACE(controller);
    const auto answer =
        http_call(port, http::verb::put, "/configs", R"({"payload":")" + controller + R"(\nsecret: mine\n"})", secret);
    EXPECT_EQ(answer.status, 400U);
    EXPECT_TRUE(answer.body.starts_with(R"({"message":"Configuration refused: external-controller-)")) << answer.body;
  }

  // Whatever the reloads named: the port the account chose is closed; the core's port wants a
  // secret neither the account's nor the one it named; through the relay (the service's secret)
  // the core answers as before.
  EXPECT_EQ(http_call(chosen, http::verb::get, "/version", "", "mine").status, 0U);
  EXPECT_EQ(http_call(core_port, http::verb::get, "/version", "", "mine").status, 401U);
  EXPECT_EQ(http_call(core_port, http::verb::get, "/version", "", secret).status, 401U);
  EXPECT_EQ(http_call(core_port, http::verb::get, "/version").status, 401U);
  EXPECT_EQ(http_call(port, http::verb::get, "/version", "", "mine").status, 401U);
  const auto answer = http_call(port, http::verb::get, "/version", "", secret);
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body, R"({"version":"test-core"})");
  const std::string seen = log();
  EXPECT_EQ(seen.find("RESTful API listening at: 127.0.0.1:" + std::to_string(chosen)), std::string::npos) << seen;
  EXPECT_EQ(seen.find("secret: mine"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("received PUT /configs {\"path\":\"\",\"payload\":\"external-controller-"), std::string::npos) << seen;

  EXPECT_EQ(pipe_request(pipe_name, "STOP"), "OK|Stopped");
}

TEST_F(InstalledService, StartRefusesACoreOutsideTheServiceFolder) {
  ASSERT_TRUE(installed());
  const std::string elsewhere = platform::win::narrow(std::filesystem::path(PELIO_SERVICE_TEST_CORE).native());
  const std::string request = "START|" + base64_encode(platform::win::narrow(config_.native())) + "|" +
                              base64_encode(elsewhere);
  EXPECT_EQ(pipe_request(pipe_name, request), "ERR|Core binary not found: " + elsewhere);
  EXPECT_EQ(pipe_request(pipe_name, "STATUS"), "OK|Stopped");
}

TEST_F(InstalledService, UninstallStopsTheServiceAndItsCore) {
  ASSERT_TRUE(installed());
  ASSERT_EQ(pipe_request(pipe_name, start_request()), "OK|Started");
  const auto status = pipe_request(pipe_name, "STATUS").value_or("");
  ASSERT_TRUE(status.starts_with("OK|Running|")) << status;
  const DWORD pid = static_cast<DWORD>(std::stoul(status.substr(11)));

  const auto removed = command("uninstall");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Service uninstalled successfully\n");
  EXPECT_TRUE(wait_until([&] { return command("status").out == "NotInstalled\n"; }));
  EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
  EXPECT_FALSE(registration().has_value());

  // The stop sequence: pipe server first, then the core, then the entry returns.
  ASSERT_TRUE(wait_until([&] { return log().find("] service_main exiting\n") != std::string::npos; })) << log();
  const std::string text = log();
  std::size_t at = 0;
  for (const char* line : {"] Received stop/shutdown signal\n", "] [IPC] IPC server stopped\n",
                           "] IPC server thread exiting\n", "] service_main exiting\n"}) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }

  const auto again = command("uninstall");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: Failed to open service: IO error in winapi call\n");
}

TEST_F(InstalledService, InstallStartsAStoppedRegisteredService) {
  ASSERT_TRUE(installed());
  ASSERT_EQ(pipe_request(pipe_name, "VERSION"), "OK|" + std::string(platform::helper_service_version()));
  // Stopped through the manager, registration kept.
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, L"Pelio_service", SERVICE_STOP);
  SERVICE_STATUS stopped{};
  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &stopped));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  ASSERT_TRUE(wait_until([&] { return command("status").out == "Stopped\n"; }));

  const auto installed = command("install");
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Service already exists, starting...\nService started successfully\n");
  EXPECT_EQ(pipe_request(pipe_name, "VERSION"), "OK|" + std::string(platform::helper_service_version()));
}

// Another service that goes by the display name "install" registers with: the manager refuses
// the creation, and "install" says why in the system's words after the manager's fixed text;
// once that service is gone, "install" makes its own.
TEST_F(InstalledService, AnInstallThatFailsSaysWhy) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE other = ::CreateServiceW(manager, L"Pelio_service_other", L"Pelio Service", DELETE, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, core().c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_NE(other, nullptr) << ::GetLastError();

  const auto refused = command("install");
  ::DeleteService(other);
  ::CloseServiceHandle(other);
  ::CloseServiceHandle(manager);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: Failed to create service: IO error in winapi call\nWindows error 1078: " +
                             platform::win::system_error_text(ERROR_DUPLICATE_SERVICE_NAME) + "\n");
  EXPECT_FALSE(registration().has_value());

  const auto again = command("install");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Service installed and started successfully\n");
}

TEST(ServiceCommandLine, AnyOtherWordPrintsTheUsage) {
  const auto usage = run_captured(PELIO_SERVICE_PROGRAM, {"Install"});
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ(usage.out,
            "Pelio Service\n\nUsage:\n"
            "  Pelio-service.exe              Run as Windows service\n"
            "  Pelio-service.exe install      Install service\n"
            "  Pelio-service.exe uninstall    Uninstall service\n"
            "  Pelio-service.exe status       Query service status\n");
}

}  // namespace
}  // namespace pelio::test
