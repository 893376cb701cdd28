/*
 * Sends one blocking request through a fresh httplib client and copies the result into a plain
 * reply, so callers need no httplib types.
 */
#include "kit/http_client.h"

#include <httplib.h>

namespace pelio::test {

std::string HttpReply::header(const std::string& name) const {
  // Matches the name exactly, including case; a missing header gives the same empty text as an
  // empty one.
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

HttpReply http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  httplib::Headers sent;
  for (const auto& [k, v] : headers) sent.emplace(k, v);
  // httplib's header map ignores case, so a given "host" counts too.
  if (sent.find("Host") == sent.end()) sent.emplace("Host", "127.0.0.1:" + std::to_string(port));
  // Only POST, PUT and PATCH carry the body, as JSON; a method not named here goes out as GET.
  httplib::Result result = method == "POST"     ? client.Post(path.c_str(), sent, body, "application/json")
                           : method == "PUT"    ? client.Put(path.c_str(), sent, body, "application/json")
                           : method == "PATCH"  ? client.Patch(path.c_str(), sent, body, "application/json")
                           : method == "DELETE" ? client.Delete(path.c_str(), sent)
                           : method == "HEAD"   ? client.Head(path.c_str(), sent)
                                                : client.Get(path.c_str(), sent);
  HttpReply reply;
  // Without an answer the status stays 0, which polling callers can test.
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  for (const auto& [k, v] : result->headers) reply.headers.emplace(k, v);
  return reply;
}

}  // namespace pelio::test
