#pragma once
// Child processes the helper service starts and ends. A child is held by a handle that names
// that one process (a pidfd on Linux), so ending it can never hit another process that
// inherited its recycled id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace pelio::platform {

// The read end of a child's output pipe.
class OutputStream {
 public:
  virtual ~OutputStream() = default;  // closes the pipe
  // Reads what is there (at most buffer.size() bytes), waiting for data; 0 at the end of the
  // stream, -1 on a failure. An interrupted read is retried.
  virtual long read_some(std::span<char> buffer) = 0;
};

// How a child ended: its exit code, or the signal that ended it (Linux; Windows has codes only).
struct ChildExit {
  bool signaled = false;
  int value = 0;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // releases the handle; the process keeps running
  virtual std::uint32_t pid() const = 0;
  // Kills the process (it cannot refuse), waits for it without a time limit and reaps it.
  // A process that already ended counts as ended; failures are ignored. A child of a session of
  // its own (SpawnLimits::own_session) takes its whole process group with it, first.
  virtual void kill_and_reap() = 0;
  // Waits up to `timeout` for the process to end; true once it has (it stays unreaped).
  virtual bool wait_for_end_within(std::chrono::milliseconds timeout) = 0;
  // How the process ended, once it has (without reaping it); nothing while it runs.
  virtual std::optional<ChildExit> exit_status() = 0;
  // Waits until the process has ended, by itself or killed; it stays unreaped (its id is not
  // handed out again) until kill_and_reap. May run on another thread than kill_and_reap, which
  // ends the wait.
  virtual void wait_for_end() = 0;
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<OutputStream> stdout_stream;
  std::unique_ptr<OutputStream> stderr_stream;
};

// A local account a child runs as: its user id, its primary group and every group it belongs to.
struct AccountIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

// The account database's entry for `uid`, with the groups it belongs to (as a log-in gives
// them); nothing when no such account is known. Windows: nothing.
std::optional<AccountIdentity> account_identity(std::uint32_t uid);

// True when this process can start a child as another account (SpawnLimits::account): on
// Linux when it runs as root; never on Windows, where the helper service's core runs as the
// service does.
bool runs_children_as_accounts();

// What a child may not do although this process may.
struct SpawnLimits {
  // Listen on ports below 1024: on Linux the right to is taken out of the child's capability
  // bounding set, so no later change of the child's mind brings it back; Windows keeps no ports
  // for administrators.
  bool no_low_ports = false;
  // Linux: the child runs as this account (its ids and groups) with only the network rights a
  // TUN device needs (CAP_NET_ADMIN, as an ambient capability), every other capability out of
  // its bounding set and no way to gain one (no new privileges: no set-user-id program, no file
  // capability); so it reaches no file the account could not, and no port below 1024. Windows:
  // not applied (the child runs as the service does).
  std::optional<AccountIdentity> account;
  // With `account`: the child's working folder (empty: this process's); otherwise not used.
  std::filesystem::path working_folder;
  // Linux: the child's whole environment, "NAME=value" each; nothing: this process's. Windows:
  // not applied.
  std::optional<std::vector<std::string>> environment;
  // Linux: the child leads a session (and so a process group) of its own, whose group
  // kill_and_reap ends with it; nothing it starts can join a group of this process's session,
  // and this process becomes the reaper of whatever the child leaves behind (its orphans come to
  // this process, for end_orphaned_descendants). Windows: the child runs in a job of its own
  // (from before its first instruction, none of it may leave), which kill_and_reap ends whole
  // and which ends with this process.
  bool own_session = false;
};

// Linux: kills and reaps every process that came to this process as an orphan of a child started
// with SpawnLimits::own_session (whatever group or session it moved to: every child of this
// process outside this process's session), round after round until none is left, the children
// this process still holds excepted. Returns how many were
// still there when it gave up (a round limit, so a tree that forks without end cannot hold the
// caller for ever); 0 when all ended. Windows: nothing to do, 0.
std::size_t end_orphaned_descendants();

// Linux: reaps those of the same orphans that have ended, leaving the living ones (for
// end_orphaned_descendants), the children this process holds and its own session's children
// alone, so no end of a core's tree stays a zombie (and a process of its account's limit) while
// the core runs. Costs one system call when nothing of this process's has ended. Windows:
// nothing to do.
void reap_ended_orphans();

// Starts `program` with `args` (each passed as one argument), standard output and standard
// error into two new pipes, standard input and working folder inherited (the environment too,
// unless `limits` gives one). On Linux the child gets no other descriptor of this process, also
// none that this process inherited without close-on-exec. Fails with the system's error.
std::expected<SpawnedChild, std::error_code> spawn_with_output(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               SpawnLimits limits = {});

class HeldProgram;

// The same for a program held open since its check (open_root_program): on Linux the child runs
// the open file itself, never what its path leads to by then, under the program's own file name
// (what `ps` and `top` show). An account's child (SpawnLimits::account) also gets a mount
// namespace of its own in which /proc/sys is read-only: CAP_NET_ADMIN would otherwise let it
// change the network settings of the whole machine (say, open the ports below 1024 to every
// account).
std::expected<SpawnedChild, std::error_code> spawn_with_output(const HeldProgram& program,
                                                               const std::vector<std::string>& args,
                                                               SpawnLimits limits = {});

// How much of a program's error output run_program keeps (the start of it).
inline constexpr std::size_t program_error_output_limit = 64 * 1024;

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string output;  // standard output
  std::string error_output;  // standard error, its first program_error_output_limit bytes (Linux)
};

// Runs a program found on the search path to its end and collects its standard output and, on
// Linux, its standard error.
std::expected<ProgramRun, std::error_code> run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelio::platform
