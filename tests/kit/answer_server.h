#pragma once
// A loopback HTTP server that answers each path as the test tells it: a status, a body, a delay,
// or holding the answer back until the test releases it. It records the requests it gets, so a
// test can see which URLs were asked, in which order, and when a held request was given up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace pelio::test {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool hold = false;                   // answer only after release()
  std::string location;                // sent as the Location header when not empty
};

struct TestTls;

class AnswerServer {
 public:
  // Listens on 127.0.0.1, on a port of the system's choice. Unknown paths get 404.
  AnswerServer();
  // The same over HTTPS with the certificate and key of `tls` (kit/test_tls.h).
  explicit AnswerServer(const TestTls& tls);
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  // The answer for `path` (matched without the query).
  void set(const std::string& path, Answer answer);
  // Answers in turn, one per request; the last one stays.
  void set_sequence(const std::string& path, std::vector<Answer> answers);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path_and_query ("https://" for a TLS server)
  std::string url(std::string_view path_and_query) const;

  // Lets every held answer go (also done on destruction).
  void release();

  // Events in order: "start /path" when a request arrives, "end /path" when its answer was
  // written.
  std::vector<std::string> events() const;
  std::size_t requests(const std::string& path) const;
  // The User-Agent header of the last request for `path`; none when it had none (or no request came).
  std::optional<std::string> last_user_agent(const std::string& path) const;
  // Waits until `path` has been requested `count` times.
  // A header of the last request for `path` (the name in any case); none when absent.
  std::optional<std::string> last_header(const std::string& path, const std::string& name) const;
  // "HTTP/1.1" or "HTTP/1.0" of the last request for `path`.
  std::optional<std::string> last_version(const std::string& path) const;
  bool wait_requests(const std::string& path, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Answer>> answers_;
  void start();
  std::map<std::string, std::optional<std::string>> user_agents_;
  std::map<std::string, std::multimap<std::string, std::string>> headers_;
  std::map<std::string, std::string> versions_;
  bool tls_ = false;
  std::vector<std::string> events_;
  bool released_ = false;
};

// Accepts connections on 127.0.0.1 and never answers; tells whether the peer gave up.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path_and_query) const;
  std::size_t accepted() const;
  // Waits until `count` accepted connections were closed by their peer.
  bool wait_closed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
  bool stopping_ = false;
};

}  // namespace pelio::test
