#pragma once
// A plain HTTP client for tests that talk to the project's own loopback servers.

#include <map>
#include <string>

namespace pelio::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
};

// Sends one request to 127.0.0.1:port. `headers` are sent as given (Host is set to
// 127.0.0.1:port unless given).
HttpReply http_request(int port, const std::string& method, const std::string& path, const std::string& body = {},
                       const std::map<std::string, std::string>& headers = {});

}  // namespace pelio::test
