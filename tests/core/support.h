#pragma once
// Helpers of the core tests: log recording, small loopback servers and a SOCKS5 client.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/core_double_process.h"
#include "utils/log.h"

namespace pelio::test {

inline const char* core_double_program() { return PELIO_CORE_DOUBLE; }

// Starts the stand-in with `yaml` (and a script, which also turns its journal on).
CoreDoubleProcess start_core_double(const std::string& yaml, const std::optional<std::string>& script = "{}",
                                    CoreDoubleProcess::Wait wait = CoreDoubleProcess::Wait::Answer);

struct LoggedLine {
  LogLevel level;
  std::string target;
  std::string message;
};

// Records every log event while it lives.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<LoggedLine> lines() const;
  // Messages at `level` that contain `part`.
  std::vector<std::string> matching(LogLevel level, const std::string& part) const;

 private:
  struct Pipeline;
  std::shared_ptr<Pipeline> pipeline_;
};

// Accepts TCP connections on a loopback address and echoes what it gets.
class EchoServer {
 public:
  explicit EchoServer(const std::string& address = "127.0.0.1");
  ~EchoServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

// Answers the first connection with fixed raw bytes (after reading the request head) and
// then closes it; records the request it read.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer);
  ~RawHttpServer();
  std::uint16_t port() const { return port_; }
  std::string request() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string request_;
};

// Serves scripted raw answers, for clients that keep connections: the n-th connection it accepts
// follows the n-th list of steps, one step per request it reads (head and Content-Length body);
// a connection past the script, or a request past its steps, is closed unanswered.
class ScriptedHttpServer {
 public:
  enum class After {
    Keep,   // wait for the next request
    Close,  // close the connection
    Stall,  // send nothing more and hold the connection until the client drops it
  };
  struct Step {
    std::string answer;
    After after = After::Keep;
  };
  explicit ScriptedHttpServer(std::vector<std::vector<Step>> connections, const std::string& address = "127.0.0.1");
  ~ScriptedHttpServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Every request read, in order (head and body).
  std::vector<std::string> requests() const;

 private:
  void serve(int client, const std::vector<Step>& steps);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::vector<Step>> connections_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> clients_;
  std::vector<std::string> requests_;
};

// A connected socket (closed when it goes away) with blocking helpers.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  bool send_text(const std::string& text) const;
  // Reads exactly `size` bytes within the deadline; empty on failure or end of stream.
  std::string read_exact(std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Reads until "\r\n\r\n" (included).
  std::string read_head(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // True when the peer closes the stream within the deadline.
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  int fd_;
};

Socket connect_loopback(std::uint16_t port);

enum class SocksAddress { IPv4, IPv6, Domain };
struct SocksResult {
  int reply = -1;  // the SOCKS5 reply code, -1 when the exchange broke
  Socket socket;
};
// SOCKS5 CONNECT through the stand-in's mixed port.
SocksResult socks5_connect(std::uint16_t proxy_port, SocksAddress kind, const std::string& host, std::uint16_t port);

}  // namespace pelio::test
