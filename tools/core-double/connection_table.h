#pragma once
// The connections the mixed port carries right now, and the byte totals of all connections
// since start. Totals grow with every chunk relayed, so a reader sees them rise while
// traffic flows, not only when a connection ends.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelio::core_double {

struct ConnectionInfo {
  std::string type;  // "HTTP", "HTTP Connect", "Socks5"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string destination_ip;
  std::uint16_t destination_port = 0;
  std::string host;  // the name the client asked for, empty for an address
  std::uint16_t inbound_port = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

class TrackedConnection {
 public:
  TrackedConnection(std::string id, ConnectionInfo info, int client_fd, int remote_fd);

  const std::string& id() const { return id_; }
  nlohmann::ordered_json to_json() const;

  // Wakes the relay of this connection so it ends; safe from any thread.
  void close();
  // Called by the relay when it is done, before it closes its sockets.
  void finished();

  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};

 private:
  std::string id_;
  ConnectionInfo info_;
  std::string start_;
  std::mutex mutex_;
  bool finished_ = false;
  int client_fd_;
  int remote_fd_;
};

class ConnectionTable {
 public:
  std::shared_ptr<TrackedConnection> add(ConnectionInfo info, int client_fd, int remote_fd);
  void remove(const std::string& id);

  void count_upload(TrackedConnection& connection, std::uint64_t bytes);
  void count_download(TrackedConnection& connection, std::uint64_t bytes);

  // {"downloadTotal","uploadTotal","connections":[...],"memory"}
  nlohmann::ordered_json snapshot() const;
  void close_all();
  void close(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrackedConnection>> live_;
  std::vector<std::string> order_;
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

}  // namespace pelio::core_double
