// A stand-in for the proxy core in the helper service's tests: takes "-d folder -f file",
// serves GET /version on the "external-controller" address of the file (127.0.0.1 only) and
// writes a few known lines to its output, one of them not UTF-8.

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string folder;
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-d") folder = argv[i + 1];
    if (flag == "-f") file = argv[i + 1];
  }
  std::ifstream in(file);
  std::string line;
  int port = 0;
  const std::string key = "external-controller: 127.0.0.1:";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) port = std::stoi(line.substr(key.size()));
  }
  if (port == 0) {
    std::fprintf(stderr, "no external-controller in %s\n", file.c_str());
    return 2;
  }
  std::printf("args: -d [%s] -f [%s]\n", folder.c_str(), file.c_str());
  std::printf("bad line \xff\xfe here\n");
  std::printf("windows line\r\n");
  std::printf("last stdout line\n");
  std::fflush(stdout);
  std::fprintf(stderr, "stderr line\n");
  std::fflush(stderr);

  httplib::Server server;
  server.Get("/version", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"version":"test-core"})", "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
