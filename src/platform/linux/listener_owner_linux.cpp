#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/loopback_peer.h"

namespace pelio::platform {
namespace {

constexpr std::string_view listen_state = "0A";

// Addresses as the kernel lists them in /proc/net/tcp{,6}: each 32-bit word of the address as
// the number it holds in memory, in upper-case hex, then the port.
std::string word_hex(std::uint32_t word) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
  return text;
}

std::string port_hex(std::uint16_t port) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(port));
  return text;
}

struct Listener {
  unsigned long inode = 0;
  unsigned long uid = 0;
};

// The listening sockets of one table whose local address is one of `locals`.
std::vector<Listener> listeners(const char* table_path, const std::vector<std::string>& locals) {
  std::vector<Listener> found;
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != listen_state) continue;
    if (std::ranges::find(locals, local) == locals.end()) continue;
    found.push_back({inode, uid});
  }
  return found;
}

// Whether every socket inode of `wanted` is among the open descriptors of `pid`.
bool all_open_in(std::uint32_t pid, std::vector<unsigned long> wanted) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return false;
  DIR* entries = ::fdopendir(folder_fd.release());
  if (entries == nullptr) return false;
  char target[64];
  while (!wanted.empty()) {
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = ::readlinkat(::dirfd(entries), entry->d_name, target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    unsigned long inode = 0;
    bool number = link.size() > 9;
    for (const char c : link.substr(8, link.size() - 9)) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      inode = inode * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number) std::erase(wanted, inode);
  }
  ::closedir(entries);
  return wanted.empty();
}

// The listeners that take connections made to `address` (IPv4) on `port`; none for no address.
std::vector<Listener> listeners_taking(const std::string& address, std::uint16_t port) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) return {};
  const std::string port_text = ":" + port_hex(port);
  const std::string exact = word_hex(ipv4.s_addr);
  const std::string zero = word_hex(0);
  // The address itself and 0.0.0.0; in the IPv6 table the address as ::ffff:a.b.c.d.
  std::vector<Listener> found = listeners("/proc/net/tcp", {exact + port_text, zero + port_text});
  const auto mapped = listeners("/proc/net/tcp6", {zero + zero + word_hex(htonl(0x0000FFFF)) + exact + port_text});
  found.insert(found.end(), mapped.begin(), mapped.end());
  // [::] takes IPv4 connections only where no IPv4 listener does (and not at all when it is
  // IPv6-only, which the table does not say): counted only then, so another account's
  // IPv6-only listener on the port does not shut the client out of its own core.
  if (found.empty()) found = listeners("/proc/net/tcp6", {zero + zero + zero + zero + port_text});
  return found;
}

}  // namespace

bool loopback_listener_held_by(const std::string& address, std::uint16_t port, std::uint32_t pid) {
  const std::vector<Listener> found = listeners_taking(address, port);
  std::vector<unsigned long> inodes;
  for (const Listener& listener : found) {
    // A socket not yet in any process's table (inode 0) is nobody's the client can name.
    if (listener.inode == 0) return false;
    inodes.push_back(listener.inode);
  }
  if (inodes.empty()) return false;
  return all_open_in(pid, std::move(inodes));
}

bool loopback_listener_of_own_account(const std::string& address, std::uint16_t port) {
  const std::vector<Listener> found = listeners_taking(address, port);
  if (found.empty()) return false;
  const auto own = static_cast<unsigned long>(::geteuid());
  return std::ranges::all_of(found, [own](const Listener& listener) { return listener.uid == own; });
}

bool connection_far_end_held_by(std::intptr_t socket, std::uint32_t) {
  return loopback_peer_account(socket) == PeerAccount::Own;
}

ServiceCoreHolders service_core_holders(std::uint32_t) { return {}; }

}  // namespace pelio::platform
