/*
 * Gives each relayed connection a UUID and a shared record, reports the records as JSON in the
 * order they were added, and ends one or all on request. The table's mutex guards the map and the
 * order list, which add and remove change together, while the byte counters are atomics updated
 * without it. Closing only shuts the sockets down; the record stays listed until remove is called.
 */
#include "connection_table.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <sys/socket.h>
#include <unistd.h>

#include "output.h"

namespace pelio::core_double {
namespace {

// The engine is shared by all callers and is not thread-safe, so both halves are drawn under the
// mutex and formatted outside it.
std::string new_uuid() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  {
    std::lock_guard lock(mutex);
    high = engine();
    low = engine();
  }
  high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b; ffff, for example,
  // becomes bfff.
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// The second field of statm counts resident pages, so 2500 pages of 4096 bytes give 10240000. A
// file that cannot be opened or parsed gives 0.
std::uint64_t resident_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return 0;
  unsigned long long total = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &total, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TrackedConnection::TrackedConnection(std::string id, ConnectionInfo info, int client_fd, int remote_fd)
    : id_(std::move(id)), info_(std::move(info)), start_(rfc3339_now()), client_fd_(client_fd), remote_fd_(remote_fd) {}

nlohmann::ordered_json TrackedConnection::to_json() const {
  nlohmann::ordered_json metadata;
  metadata["network"] = "tcp";
  metadata["type"] = info_.type;
  metadata["sourceIP"] = info_.source_ip;
  metadata["destinationIP"] = info_.destination_ip;
  // Ports are written as strings, unlike the byte counts below, which stay numbers.
  metadata["sourcePort"] = std::to_string(info_.source_port);
  metadata["destinationPort"] = std::to_string(info_.destination_port);
  metadata["inboundIP"] = "127.0.0.1";
  metadata["inboundPort"] = std::to_string(info_.inbound_port);
  metadata["inboundName"] = "DEFAULT-MIXED";
  metadata["host"] = info_.host;
  metadata["dnsMode"] = "normal";
  metadata["uid"] = 0;
  metadata["process"] = "";
  metadata["processPath"] = "";
  metadata["specialProxy"] = "";
  metadata["remoteDestination"] = info_.destination_ip;
  nlohmann::ordered_json out;
  out["id"] = id_;
  out["metadata"] = std::move(metadata);
  out["upload"] = upload.load();
  out["download"] = download.load();
  out["start"] = start_;
  out["chains"] = info_.chains;
  out["rule"] = info_.rule;
  out["rulePayload"] = info_.rule_payload;
  return out;
}

// shutdown wakes a thread blocked on either socket but keeps the descriptors open, so closing them
// remains the relay's job.
void TrackedConnection::close() {
  std::lock_guard lock(mutex_);
  // Once the relay has closed its sockets, their numbers may belong to other connections, which a
  // late shutdown would cut off.
  if (finished_) return;
  ::shutdown(client_fd_, SHUT_RDWR);
  ::shutdown(remote_fd_, SHUT_RDWR);
}

void TrackedConnection::finished() {
  // Taking the mutex makes the relay wait for a close() in progress, so the descriptors stay valid
  // throughout it.
  std::lock_guard lock(mutex_);
  finished_ = true;
}

std::shared_ptr<TrackedConnection> ConnectionTable::add(ConnectionInfo info, int client_fd, int remote_fd) {
  auto connection = std::make_shared<TrackedConnection>(new_uuid(), std::move(info), client_fd, remote_fd);
  std::lock_guard lock(mutex_);
  // The map finds a connection by id; the list keeps arrival order, which the random ids would
  // lose.
  live_[connection->id()] = connection;
  order_.push_back(connection->id());
  return connection;
}

// An unknown id changes nothing, and the totals keep the bytes of removed connections.
void ConnectionTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

// The two additions are separate, so a snapshot taken between them can show the connection ahead
// of the total.
void ConnectionTable::count_upload(TrackedConnection& connection, std::uint64_t bytes) {
  connection.upload += bytes;
  upload_total_ += bytes;
}

void ConnectionTable::count_download(TrackedConnection& connection, std::uint64_t bytes) {
  connection.download += bytes;
  download_total_ += bytes;
}

nlohmann::ordered_json ConnectionTable::snapshot() const {
  nlohmann::ordered_json out;
  out["downloadTotal"] = download_total_.load();
  out["uploadTotal"] = upload_total_.load();
  auto list = nlohmann::ordered_json::array();
  {
    // The lock spans the whole loop because at() throws if an id in the list has no entry in the
    // map.
    std::lock_guard lock(mutex_);
    for (const auto& id : order_) list.push_back(live_.at(id)->to_json());
  }
  // The real core writes null, not [], when there are none.
  out["connections"] = list.empty() ? nlohmann::ordered_json(nullptr) : std::move(list);
  out["memory"] = resident_bytes();
  return out;
}

void ConnectionTable::close_all() {
  // The copied pointers keep the records alive while they are closed without the table lock, so
  // add, remove and snapshot are not held up.
  std::vector<std::shared_ptr<TrackedConnection>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, connection] : live_) all.push_back(connection);
  }
  for (const auto& connection : all) connection->close();
}

// An id that is not in the table, perhaps because its connection has just ended, is ignored.
void ConnectionTable::close(const std::string& id) {
  std::shared_ptr<TrackedConnection> connection;
  {
    std::lock_guard lock(mutex_);
    auto it = live_.find(id);
    if (it != live_.end()) connection = it->second;
  }
  if (connection) connection->close();
}

}  // namespace pelio::core_double
