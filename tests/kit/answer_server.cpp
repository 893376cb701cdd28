/*
 * Two loopback servers for tests, each running its accept loop on a thread of its own. The first
 * plays back scripted HTTP answers: its handler records each GET request and picks the answer
 * under one mutex, then delays and responds with the mutex free. The second takes connections,
 * discards what they send and counts how many were closed by the peer. In both, a condition
 * variable signals changes to the recorded state, so a test can block until something has
 * happened. Their destructors end the loop and join the thread before the state it uses goes away.
 */
#include "kit/answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <httplib.h>

#include "kit/test_tls.h"

namespace pelio::test {
namespace {

// The parameter is unsigned char because tolower is undefined for negative values, which a plain
// char may hold.
std::string lower_text(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

AnswerServer::AnswerServer() : server_(std::make_unique<httplib::Server>()) { start(); }

AnswerServer::AnswerServer(const TestTls& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())), tls_(true) {
  start();
}

void AnswerServer::start() {
  // Held answers occupy a thread each; leave room for the rest.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      events_.push_back("start " + request.path);
      // An empty inner optional marks a request that came without the header; last_user_agent()
      // returns the same nullopt for a path that was never asked.
      user_agents_[request.path] =
          request.has_header("User-Agent") ? std::optional(request.get_header_value("User-Agent")) : std::nullopt;
      auto& headers = headers_[request.path];
      // Without this, headers of an earlier request for the path would show up as those of the
      // last one.
      headers.clear();
      for (const auto& [name, value] : request.headers) headers.emplace(lower_text(name), value);
      versions_[request.path] = request.version;
      changed_.notify_all();
      auto found = answers_.find(request.path);
      if (found == answers_.end() || found->second.empty()) {
        answer.status = 404;
        answer.body = "not found";
      } else {
        // Copied, since the last answer has to stay in place. With {A, B} the first request gets A
        // and erases it; the second and all later ones get B.
        answer = found->second.front();
        if (found->second.size() > 1) found->second.erase(found->second.begin());
      }
      // The wait gives up the mutex, so other requests are still recorded and answered meanwhile.
      // released_ is never reset: after release(), later answers marked hold go out at once.
      if (answer.hold) changed_.wait(lock, [this] { return released_; });
    }
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    response.set_content(answer.body, answer.content_type.c_str());
    std::lock_guard lock(mutex_);
    // Recorded before the handler returns; httplib sends the response after that.
    events_.push_back("end " + request.path);
    changed_.notify_all();
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet, which would then accept
  // forever: wait until it runs.
  while (port_ > 0 && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnswerServer::~AnswerServer() {
  // Has to come first: a handler still waiting on a held answer would keep its pool thread busy,
  // and the join below would not return.
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void AnswerServer::set(const std::string& path, Answer answer) { set_sequence(path, {std::move(answer)}); }

// Replaces whatever was left of an earlier sequence. An empty vector makes the path answer 404,
// like an unknown one.
void AnswerServer::set_sequence(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answers);
}

std::optional<std::string> AnswerServer::last_user_agent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = user_agents_.find(path);
  return found == user_agents_.end() ? std::nullopt : found->second;
}

std::string AnswerServer::url(std::string_view path_and_query) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path_and_query);
}

std::optional<std::string> AnswerServer::last_header(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = headers_.find(path);
  if (found == headers_.end()) return std::nullopt;
  const auto header = found->second.find(lower_text(name));
  if (header == found->second.end()) return std::nullopt;
  return header->second;
}

std::optional<std::string> AnswerServer::last_version(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = versions_.find(path);
  if (found == versions_.end()) return std::nullopt;
  return found->second;
}

void AnswerServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::vector<std::string> AnswerServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t AnswerServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "start " + path));
}

// Counts from the server's start, so requests that came before the call count too, as do those
// whose answer is still held.
bool AnswerServer::wait_requests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "start " + path)) >= count;
  });
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // port_ stays 0 and no thread starts; the destructor copes with both.
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    // Entry 0 is the listening socket, the rest are accepted clients. The list belongs to this
    // thread alone and needs no lock.
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      // The 20 ms limit bounds how long a quiet server takes to notice stopping_.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // Runs backwards so that erasing keeps the unvisited indexes valid: of 4 entries, erasing 2
      // moves 3 into its place, which was already handled. New clients are appended only at index
      // 0, the last step.
      for (std::size_t i = fds.size(); i-- > 0;) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (i == 0) {
          const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) continue;
          fds.push_back({client, POLLIN, 0});
          std::lock_guard lock(mutex_);
          ++accepted_;
          changed_.notify_all();
          continue;
        }
        char buffer[4096];
        // Data is thrown away; 0 or an error means the connection has ended.
        if (::recv(fds[i].fd, buffer, sizeof buffer, 0) > 0) continue;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
      }
    }
    // Clients still open at shutdown are closed without counting in closed_. The listening socket
    // is left to the destructor, which closes it after the join.
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  });
}

SilentServer::~SilentServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool SilentServer::wait_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

}  // namespace pelio::test
