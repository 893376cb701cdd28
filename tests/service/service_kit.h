#pragma once
// Shared pieces of the helper service's tests: a one-request client of the
// service's socket, a server running on its own thread, a folder holding the stand-in core as
// the service's core, and running a piece of a test as another user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core_process.h"
#include "ipc/ipc_server.h"
#include "kit/child_process.h"
#include "kit/root_scratch.h"
#include "kit/temp_data_home.h"

namespace pelio::test {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// How often `part` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& part);
// The bytes the files directly in `folder` hold together.
std::uintmax_t folder_bytes(const std::filesystem::path& folder);


// One attempt to connect to the socket: the connected descriptor, or -1.
int connect_socket(const std::filesystem::path& socket);

// Writes `request` (unless empty) on the connected `fd`, reads until the server closes, closes
// `fd` and returns what was read.
std::string exchange(int fd, const std::string& request);

// Connects to the socket (retrying for a while when it is not there yet or not listening yet),
// writes `request` (unless empty) and reads until the server closes. Nothing when no
// connection could be made.
std::optional<std::string> ipc_request(const std::filesystem::path& socket, const std::string& request);

// The socket still accepts connections.
bool socket_accepts(const std::filesystem::path& socket);

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool process_alive(std::uint32_t pid);

// Runs `body` in a child process that first drops to `uid` (and the same gid); returns its
// exit code (the body's result).
int run_as_user(std::uint32_t uid, const std::function<int()>& body);

// A local account made with useradd for the life of the object and removed after, so a test can
// act as another user the way an attacker on the machine would. Only root can make one;
// `reason()` says why none was made.
class ThrowAwayUser {
 public:
  ThrowAwayUser();
  ~ThrowAwayUser();
  ThrowAwayUser(const ThrowAwayUser&) = delete;
  ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;
  bool made() const { return uid_.has_value(); }
  std::uint32_t uid() const { return *uid_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string name_;
  std::optional<std::uint32_t> uid_;
  std::string reason_;
};

// A folder laid out like the service's own, with a core under the core's name: the stand-in
// core, or a shell script of the test's. It lies in root_only_scratch().
struct CoreProgram {
  std::filesystem::path path;
};
struct CoreFolder {
  TempDir dir;
  CoreFolder();
  explicit CoreFolder(const std::string& script);
  // A copy of `program` as the core.
  explicit CoreFolder(const CoreProgram& program);
  std::filesystem::path core() const;
};

// A configuration for the stand-in core whose controller listens on a port of the system's
// choice (the core says which in its output).
std::filesystem::path write_core_config(const std::filesystem::path& folder);

// The controller port the stand-in core announced in the service log, 0 until it has.
int announced_controller_port(const std::string& log_text, std::size_t from = 0);

// The server of the service on a socket of a temporary folder, served on a thread of its own.
class ServerRun {
 public:
  explicit ServerRun(helper::CoreControl& core, std::chrono::milliseconds read_timeout = std::chrono::seconds(5));
  ~ServerRun();
  const std::filesystem::path& socket() const { return socket_; }
  std::optional<std::string> request(const std::string& text) const { return ipc_request(socket_, text); }
  // Stops the server and waits for its thread.
  void stop();

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<helper::IpcServer> server_;
  std::thread thread_;
};

// Points the service log at a fresh file for the life of the object.
class LogFile {
 public:
  LogFile();
  ~LogFile();
  const std::filesystem::path& path() const { return path_; }
  // The service's file, then the file of each account that wrote, by uid.
  std::string text() const;
  // The file of the lines written for `uid`.
  std::filesystem::path account_path(std::uint32_t uid) const;
  std::string account_text(std::uint32_t uid) const { return read_file(account_path(uid)); }
  // Waits until the log holds `line` (a whole message, tag included).
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The Base64 of `text`.
std::string b64(const std::string& text);

// What the service answers VERSION with.
std::string version_reply();

}  // namespace pelio::test
