/*
 * Runs the service's socket server inside the test process and gives tests the tools to drive and
 * observe it. A ServerRun serves a given core slot on its own thread behind a socket in its own
 * folder; requests go through connect_socket and exchange, and what the server did is read back
 * from the log that LogFile redirects. Since the log path is one setting for the whole process, a
 * LogFile has to outlive the servers whose lines it should catch. CoreFolder and write_core_config
 * supply the core and configuration that a START names.
 */
#include "service/service_kit.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/service_ipc.h"
#include "service_log.h"
#include "utils/base64.h"

namespace pelio::test {

// A file that cannot be opened reads as an empty string; process_alive relies on this for a
// process that is gone.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) total += entry.file_size();
  return total;
}

int connect_socket(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back, so the path stays terminated; a longer path
  // would be cut short.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over the descriptor and closes it. The reply ends when the server closes its side or a
// read fails. An empty request sends nothing yet keeps the connection open, which is how tests
// play a silent client.
std::string exchange(int fd, const std::string& request) {
  // A server that closes at once (a refused peer) may make the send fail: the reply is then
  // what could be read, nothing.
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::optional<std::string> ipc_request(const std::filesystem::path& socket, const std::string& request) {
  int fd = -1;
  // The server's thread may not be listening yet, so connecting is retried for up to five seconds.
  // No value means no connection was made; an empty string means the server closed without
  // replying.
  wait_until([&] { return (fd = connect_socket(socket)) >= 0; }, std::chrono::seconds(5));
  if (fd < 0) return std::nullopt;
  return exchange(fd, request);
}

bool socket_accepts(const std::filesystem::path& socket) {
  const int fd = connect_socket(socket);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool process_alive(std::uint32_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The process name stands in parentheses and may itself contain one, so the last closing one is
  // sought. In "42 (a) b) Z 1" the state letter is two places after it; Z, a zombie, counts as not
  // alive.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

int run_as_user(std::uint32_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups and gid go first, since after setuid the process no longer has the right to change
    // them. Exit code 100 tells a failed switch apart from the body's own results, which must fit
    // in 0 to 255. _exit keeps the child from running the parent's exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ThrowAwayUser::ThrowAwayUser() {
  if (::geteuid() != 0) {
    reason_ = "making a throw-away account needs root";
    return;
  }
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter separates accounts
  // within one.
  name_ = "pelio-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // No home, no group of its own, no log-in: an account and nothing more.
  const std::string command = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
  // Tests running side by side take turns on the account files' lock: a refusal is tried again.
  bool added = false;
  for (int attempt = 0; attempt < 20 && !added; ++attempt) {
    added = std::system(command.c_str()) == 0;
    if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!added) {
    reason_ = "useradd could not make an account";
    return;
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) {
    reason_ = "the new account is not known";
    return;
  }
  uid_ = static_cast<std::uint32_t>(entry->pw_uid);
}

ThrowAwayUser::~ThrowAwayUser() {
  // The uid is set last in the constructor, so a set uid means that the account was made and
  // found.
  if (!uid_) return;
  const std::string command = "userdel " + name_ + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 20 && std::system(command.c_str()) != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

CoreFolder::CoreFolder() : CoreFolder(CoreProgram{PELIO_SERVICE_TEST_CORE}) {}

CoreFolder::CoreFolder(const CoreProgram& program) : dir(root_only_scratch()) {
  std::filesystem::copy_file(program.path, core());
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
}

CoreFolder::CoreFolder(const std::string& script) : dir(root_only_scratch()) {
  // Whatever the script writes, the service can execute it directly like a binary, thanks to the
  // interpreter line and the 0755 mode below.
  write_file(core(), "#!/bin/sh\n" + script);
  std::filesystem::permissions(core(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
}

std::filesystem::path CoreFolder::core() const { return dir.path() / "mihomo"; }

std::filesystem::path write_core_config(const std::filesystem::path& folder) {
  const auto path = folder / "runtime.yaml";
  // Port 0 lets the system pick a free port, so tests can run in parallel; the real one is read
  // from the log by announced_controller_port.
  write_file(path, "external-controller: 127.0.0.1:0\n");
  return path;
}

// Searching from an offset skips the announcement of an earlier core. The number ends at the first
// character that is not a digit; 0 means nothing was announced yet.
int announced_controller_port(const std::string& log_text, std::size_t from) {
  const std::string marker = "RESTful API listening at: 127.0.0.1:";
  const std::size_t at = log_text.find(marker, from);
  if (at == std::string::npos) return 0;
  return std::atoi(log_text.c_str() + at + marker.size());
}

ServerRun::ServerRun(helper::CoreControl& core, std::chrono::milliseconds read_timeout)
    : socket_(dir_.path() / "run" / "test.sock") {
  // Tests connect as other users too: they must reach the socket's folder.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  helper::IpcServerOptions options{socket_, read_timeout, platform::HumanUidRange{1000, 60000}};
  server_ = std::make_unique<helper::IpcServer>(options, core);
  // Started last, because the loop uses server_ from its first moment.
  thread_ = std::thread([this] { helper::ipc_server_loop(*server_); });
}

ServerRun::~ServerRun() { stop(); }

void ServerRun::stop() {
  // A second call does nothing, so a test may stop the server early and leave the destructor to
  // call this again. The server must be told to stop before the join, which otherwise waits on a
  // loop that is still serving.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

LogFile::LogFile() : path_(dir_.path() / "pelio-service.log"), previous_(helper::service_log_path()) {
  helper::set_service_log_path(path_);
}

LogFile::~LogFile() { helper::set_service_log_path(previous_); }

// Joins the main log and the per-account logs beside it, the latter sorted by name. The order is
// therefore by file, not by time: an account's line comes after every line of the main log, even
// if it was written earlier.
std::string LogFile::text() const {
  std::string text = read_file(path_);
  std::vector<std::filesystem::path> accounts;
  const std::string prefix = path_.stem().string() + "-";
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(path_.extension().string())) accounts.push_back(entry.path());
  }
  std::sort(accounts.begin(), accounts.end());
  for (const auto& account : accounts) text += read_file(account);
  return text;
}

std::filesystem::path LogFile::account_path(std::uint32_t uid) const { return helper::service_account_log_path(path_, uid); }

bool LogFile::wait_for(const std::string& line, std::chrono::milliseconds timeout) const {
  // The bracket before and the line feed after make this match a line through to its end: waiting
  // for "[IPC] Client" is not satisfied by "[IPC] Client connected".
  return wait_until([&] { return text().find("] " + line + "\n") != std::string::npos; }, timeout);
}

std::string b64(const std::string& text) { return base64_encode(text); }

std::string version_reply() { return "OK|" + std::string(platform::helper_service_version()); }

}  // namespace pelio::test
