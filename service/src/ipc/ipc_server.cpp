#include "ipc/ipc_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ipc/protocol.h"
#include "platform/service_ipc.h"
#include "service_log.h"

namespace pelio::helper {
namespace {

std::string failure_line(const platform::IpcFailure& failure) {
  return failure.operation + " failed, error: " + std::to_string(failure.code);
}

// What the log keeps of a request or a reply: its first field (the command, or OK / ERR) cut
// short, and its size. A body is the client's to choose, up to the message limit, and any
// account may send one, so it never goes into the log whole.
std::string message_summary(std::string_view text) {
  constexpr std::size_t longest_command = 16;
  std::string_view head = text.substr(0, text.find('|'));
  const bool cut = head.size() > longest_command;
  std::string summary(head.substr(0, longest_command));
  for (char& c : summary) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  if (cut) summary += "...";
  return summary + " (" + std::to_string(text.size()) + " bytes)";
}

// One connection of an admitted peer: read one request, write one reply.
void serve_client(IpcServer& server, platform::IpcConnection& connection) {
  const auto& peer = connection.peer();
  const auto bytes = connection.read_once(platform::helper_ipc_message_limit, server.options().read_timeout);
  if (!bytes || bytes->empty()) {
    const std::string operation = bytes ? "read" : bytes.error().operation;
    log_ipc_line(operation + " failed or empty, success=" + std::to_string(bytes ? 1 : 0) +
                 ", bytes_read=0, error=" + std::to_string(bytes ? 0 : bytes.error().code));
    return;
  }
  const std::string request = request_text(*bytes);
  log_ipc_line("Received request: " + message_summary(request) + ", uid=" + std::to_string(peer.uid) +
               ", pid=" + std::to_string(peer.pid));
  const std::string reply = handle_request(request, server.core(), peer.uid);
  log_ipc_line("Sending response: " + message_summary(reply));
  if (auto written = connection.write_all(reply, server.options().read_timeout); !written) {
    log_ipc_line(failure_line(written.error()));
  }
  connection.flush();
}

// The workers and the connections waiting for one. Every open connection is counted against
// its account from the accept until it is closed.
class ConnectionPool {
 public:
  explicit ConnectionPool(IpcServer& server) : server_(server) {
    const std::size_t workers = std::max<std::size_t>(1, server.options().workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  ~ConnectionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Queues the connection, or closes it at once when its account (or everybody together)
  // already holds as many as allowed.
  void admit(std::unique_ptr<platform::IpcConnection> connection) {
    const auto peer = connection->peer();
    {
      std::lock_guard lock(mutex_);
      auto& held = open_[peer.uid];
      if (held < server_.options().connections_per_account && total_ < server_.options().max_open_connections) {
        ++held;
        ++total_;
        waiting_.push_back(std::move(connection));
        changed_.notify_one();
        return;
      }
    }
    const AccountLogScope account(peer.uid);
    log_ipc_line("Client refused, too many connections, uid=" + std::to_string(peer.uid) +
                 ", pid=" + std::to_string(peer.pid));
  }

 private:
  void work() {
    for (;;) {
      std::unique_ptr<platform::IpcConnection> connection;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        connection = std::move(waiting_.front());
        waiting_.pop_front();
      }
      const std::uint32_t uid = connection->peer().uid;
      {
        // Whatever serving the request writes, the core's start included, counts against
        // the account that sent it.
        const AccountLogScope account(uid);
        serve_client(server_, *connection);
        connection.reset();
        log_ipc_line("Client disconnected");
      }
      std::lock_guard lock(mutex_);
      if (auto it = open_.find(uid); it != open_.end() && --it->second == 0) open_.erase(it);
      --total_;
    }
  }

  IpcServer& server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<platform::IpcConnection>> waiting_;
  std::map<std::uint32_t, std::size_t> open_;
  std::size_t total_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

IpcServerOptions default_ipc_server_options() {
  return IpcServerOptions{platform::helper_service_socket_path(), std::chrono::seconds(2),
                          platform::system_human_uid_range()};
}

IpcServer::IpcServer(IpcServerOptions options, CoreControl& core)
    : options_(std::move(options)), core_(core), stop_signal_(std::make_shared<platform::IpcStopSignal>()) {}

void IpcServer::stop() {
  running_.store(false);
  stop_signal_->raise();
}

std::expected<std::unique_ptr<platform::IpcListener>, std::string> open_server_socket(const IpcServer& server) {
  auto opened = platform::open_ipc_listener(server.options().socket_path, server.stop_signal());
  if (!opened) {
    std::string text = failure_line(opened.error());
    log_ipc_line(text);
    return std::unexpected(std::move(text));
  }
  log_ipc_line("Socket access: " + (*opened)->access_text());
  return std::move(*opened);
}

void ipc_server_loop(IpcServer& server, std::unique_ptr<platform::IpcListener> listener) {
  log_service_line("IPC server thread started");
  log_ipc_line("IPC server starting, pipe name: " + server.options().socket_path.string());

  // Ended before the listener: the workers finish (a stop cuts their waits short) and the
  // connections still waiting are closed.
  std::optional<ConnectionPool> pool;
  pool.emplace(server);
  std::uint64_t cycle = 0;
  // Failures of accept in a row: the first is logged, the others counted and the count logged
  // once an accept succeeds again, so what others make the server do never floods the service's
  // own file (every line about a connection counts against its account instead).
  std::uint64_t failures_in_row = 0;
  while (server.running()) {
    ++cycle;
    if (cycle == 1) log_ipc_line("IPC loop iteration " + std::to_string(cycle));

    // The socket lives across cycles; it is made again only after a failure to make it.
    if (!listener) {
      auto opened = open_server_socket(server);
      if (!opened) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      listener = std::move(*opened);
    }
    if (cycle == 1) log_ipc_line("Pipe created successfully, waiting for client...");

    auto connection = listener->accept();
    if (!connection) {
      if (failures_in_row++ == 0) log_ipc_line(failure_line(connection.error()));
      // A failure that lasts (no descriptor left) is not retried at full speed.
      if (server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (failures_in_row > 1) {
      log_ipc_line(std::to_string(failures_in_row - 1) + " more accept failures were not logged");
    }
    failures_in_row = 0;
    const auto peer = (*connection)->peer();
    const AccountLogScope account(peer.uid);
    log_ipc_line("Client connected");
    if (!platform::is_root_or_human(peer.uid, server.options().human_uids)) {
      log_ipc_line("Client refused, uid=" + std::to_string(peer.uid) + ", pid=" + std::to_string(peer.pid));
      connection->reset();
      log_ipc_line("Client disconnected");
      continue;
    }
    pool->admit(std::move(*connection));
  }

  pool.reset();
  listener.reset();
  log_ipc_line("IPC server stopped");
  log_service_line("IPC server thread exiting");
}

}  // namespace pelio::helper
