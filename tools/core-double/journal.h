#pragma once
// The journal tests read: one JSON object per line, appended and flushed before the stand-in
// answers, so a test that got its answer finds the line already written.
//   {"kind":"request","method":"GET","target":"/proxies/a%2Fb","authorization":null,"body":""}
//   {"kind":"refused","inbound":"HTTP Connect","destination":"example.com:443"}
//   {"kind":"connection","inbound":"HTTP Connect","destination":"127.0.0.1:8080","rule":"Match",
//    "chains":["node","inner group","outer group"]}   (last hop first, as the core lists them)

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelio::core_double {

class Journal {
 public:
  // Opens (appends to) `path`; without a call the journal writes nothing.
  bool open(const std::string& path);
  void request(const std::string& method, const std::string& target, const std::optional<std::string>& authorization,
               const std::string& body);
  void refused(const std::string& inbound, const std::string& destination);
  // A connection the mixed port serves, with the route it takes: which node carries it.
  void connection(const std::string& inbound, const std::string& destination, const std::string& rule,
                  const std::vector<std::string>& chains);

 private:
  void write_line(const std::string& line);
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace pelio::core_double
