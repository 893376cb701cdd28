// A stand-in for the proxy core in the helper service's tests: takes "-d folder -f file",
// serves GET /version on the "external-controller" of the file (127.0.0.1 only; port 0 picks a
// free one) and says where, as the core does: "RESTful API listening at: 127.0.0.1:PORT".

#include <httplib.h>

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

  httplib::Server server;
  server.Get("/version", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"version":"test-core"})", "application/json");
  });
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return 1;
  std::printf("RESTful API listening at: 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
