// A stand-in for the proxy core in the Windows tests of the helper service: takes "-d folder
// -f file", serves GET /version on the "external-controller" of the file (127.0.0.1 only; port
// 0 picks a free one) and says where, as the core does: "RESTful API listening at:
// 127.0.0.1:PORT".

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-f") file = argv[i + 1];
  }
  std::ifstream in(file);
  const std::string key = "external-controller: 127.0.0.1:";
  int port = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) port = std::stoi(line.substr(key.size()));
  }
  if (port < 0) {
    std::fprintf(stderr, "no external-controller in %s\n", file.c_str());
    return 2;
  }

  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  SOCKET server = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (server == INVALID_SOCKET || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 8) != 0) {
    return 1;
  }
  int size = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("RESTful API listening at: 127.0.0.1:%d\n", ::ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    SOCKET client = ::accept(server, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const bool version = request.rfind("GET /version ", 0) == 0;
    const std::string body = version ? R"({"version":"test-core"})" : R"({"message":"Not Found"})";
    const std::string reply = std::string(version ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
  }
}
