// The file checks of the helper service on Windows: what a path names (never opening a device),
// who owns it, who may change it, names compared as Windows compares them, and log appends.

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <future>
#include <thread>

#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/win_util.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

std::uint32_t own_account() {
  return platform::win::account_id_of_text(platform::win::process_user_sid(::GetCurrentProcessId()).value()).value();
}

// Replaces the access list of `path` with the one in `text` (a DACL in the system's text form).
void set_access(const std::filesystem::path& path, const wchar_t* text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(FileAccess, AFileIsRegularAndOwnedByItsCreator) {
  TempFolder folder;
  const auto file = folder.path() / "config.yaml";
  write_file(file, "x");
  const auto facts = platform::inspect_without_following(file);
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_TRUE(facts->regular);
  EXPECT_EQ(facts->owner, own_account());
  EXPECT_TRUE(facts->own);

  const auto dir = platform::inspect_without_following(folder.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->regular);
  EXPECT_FALSE(platform::inspect_without_following(folder.path() / "missing.yaml").has_value());
}

TEST(FileAccess, DeviceNamesAreRefusedUnopened) {
  // A pipe that would notice a connection: nothing may connect to it.
  platform::win::UniqueHandle pipe(::CreateNamedPipeW(L"\\\\.\\pipe\\pelio-device-test", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                      PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr));
  ASSERT_TRUE(pipe);
  for (const char* name : {"\\\\.\\pipe\\pelio-device-test", "NUL", "C:\\somewhere\\COM1", "\\\\?\\C:\\x"}) {
    EXPECT_FALSE(platform::inspect_without_following(name).has_value()) << name;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Still waiting for its first client.
  EXPECT_FALSE(::ConnectNamedPipe(pipe.get(), &overlapped));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ::CancelIoEx(pipe.get(), &overlapped);
  DWORD n = 0;
  ::GetOverlappedResult(pipe.get(), &overlapped, &n, TRUE);
  ::CloseHandle(overlapped.hEvent);
}

TEST(FileAccess, OnlyAccountsWithTheServicesRightsMayChangeIt) {
  TempFolder folder;
  const auto file = folder.path() / "mihomo.exe";
  write_file(file, "x");
  // Made by this process's account (the service's own, here) and readable by others.
  EXPECT_TRUE(platform::writable_only_by_root(file));
  EXPECT_TRUE(platform::writable_only_by_root(folder.path()));

  // Everyone may write.
  set_access(file, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;WD)");
  EXPECT_FALSE(platform::writable_only_by_root(file));
  set_access(folder.path(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)");
  EXPECT_FALSE(platform::writable_only_by_root(folder.path()));
  EXPECT_FALSE(platform::writable_only_by_root(folder.path() / "missing.exe"));
}

TEST(FileAccess, NamesAreComparedIgnoringLetterCase) {
  EXPECT_TRUE(platform::same_path(L"C:\\Program Files\\Pelio\\mihomo.exe", L"c:\\program files\\PELIO\\MIHOMO.EXE"));
  EXPECT_FALSE(platform::same_path(L"C:\\Pelio\\mihomo.exe", L"C:\\Pelio\\mihomo.exe.bak"));
  EXPECT_FALSE(platform::same_path(L"C:\\Pelio\\mihomo.exe", L"D:\\Pelio\\mihomo.exe"));
}

TEST(FileAccess, AppendsCreateTheFolderAndKeepWholeLines) {
  TempFolder folder;
  const auto log = folder.path() / "logs" / "service.log";
  ASSERT_TRUE(platform::append_to_file(log, "first\n"));
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) platform::append_to_file(log, "other line\n");
  });
  for (int i = 0; i < 200; ++i) platform::append_to_file(log, "this line\n");
  other.join();
  const std::string text = read_file(log);
  EXPECT_TRUE(text.starts_with("first\n"));
  std::size_t lines = 0;
  for (std::size_t at = 6, eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1, ++lines) {
    const std::string line = text.substr(at, eol - at);
    EXPECT_TRUE(line == "this line" || line == "other line") << line;
  }
  EXPECT_EQ(lines, 400U);
  EXPECT_FALSE(platform::append_to_file(folder.path() / "a" / "b" / "deep.log", "x"));
}

// True when the access list of `path` lets nobody but accounts with the service's own rights
// open it at all (Wine keeps an access list only as far as the file's mode bits can hold it, so
// the exact list differs from Windows').
bool open_only_to_own_rights(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool own = dacl != nullptr;
  for (DWORD i = 0; own && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    own = ::GetAce(dacl, i, &raw) && static_cast<const ACE_HEADER*>(raw)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
          platform::win::holds_own_rights(&static_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart);
  }
  ::LocalFree(descriptor);
  return own;
}

// Another account made the log first and left it open to everyone, with forged lines in it:
// the service begins a file of its own instead of writing into that one.
TEST(FileAccess, ALogFileThatOthersMayOpenIsReplaced) {
  TempFolder folder;
  const auto log = folder.path() / "service.log";
  write_file(log, "[1700000000] [CORE] forged line\n");
  set_access(log, L"D:P(A;;FA;;;WD)");
  ASSERT_FALSE(open_only_to_own_rights(log));

  ASSERT_TRUE(platform::append_to_file(log, "real line\n"));
  EXPECT_EQ(read_file(log), "real line\n");
  EXPECT_TRUE(open_only_to_own_rights(log));
  // A file of the service's own is kept and appended to.
  ASSERT_TRUE(platform::append_to_file(log, "second line\n"));
  EXPECT_EQ(read_file(log), "real line\nsecond line\n");

  // A file readable by the users of the machine is as good as public.
  set_access(log, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
  ASSERT_FALSE(open_only_to_own_rights(log));
  ASSERT_TRUE(platform::append_to_file(log, "third line\n"));
  EXPECT_EQ(read_file(log), "third line\n");
  // A new folder is the service's alone too.
  const auto nested = folder.path() / "logs" / "service.log";
  ASSERT_TRUE(platform::append_to_file(nested, "x\n"));
  EXPECT_TRUE(open_only_to_own_rights(nested));
  EXPECT_TRUE(open_only_to_own_rights(nested.parent_path()));
}

// Whoever holds a lock on the log's bytes does not hold the service up: the append gives up
// at once instead of waiting.
TEST(FileAccess, ALockOnTheLogNeverHoldsAnAppendUp) {
  TempFolder folder;
  const auto log = folder.path() / "service.log";
  ASSERT_TRUE(platform::append_to_file(log, "first\n"));
  const HANDLE holder = ::CreateFileW(log.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OVERLAPPED everything{};
  ASSERT_TRUE(::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &everything));
  auto appended = std::async(std::launch::async, [&] { return platform::append_to_file(log, "second\n"); });
  // A generous guard against a wait, not a measure of speed.
  EXPECT_EQ(appended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ::UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &everything);
  ::CloseHandle(holder);
  appended.wait();
  EXPECT_TRUE(platform::append_to_file(log, "third\n"));
  EXPECT_TRUE(read_file(log).ends_with("third\n"));
}

// The core is started only when no account with fewer rights than the service can change it, add to
// its folder, or rename any folder above it up to the drive's root.
TEST(HeldProgram, EveryFolderUpToTheRootIsChecked) {
  TempFolder folder;
  const auto above = folder.path() / "above";
  const auto dir = above / "core dir";
  std::filesystem::create_directories(dir);
  const auto core = dir / "mihomo.exe";
  std::filesystem::copy_file(PELIO_TEST_CHILD, core);
  {
    const auto held = platform::open_root_program(core);
    ASSERT_TRUE(held.has_value()) << platform::win::narrow(held.error().at.native()) << " " << held.error().error.message();
  }
  struct Case {
    std::filesystem::path where;
    const wchar_t* access;
    std::filesystem::path refused_at;  // empty: accepted
  };
  const wchar_t* own_only = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  for (const auto& c : std::vector<Case>{
           {above, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", above},
           {folder.path(), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", folder.path()},
           {above, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)", {}},  // others may only look
           {dir, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", dir},
           {core, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;WD)", core},
       }) {
    SCOPED_TRACE(platform::win::narrow(c.where.native()));
    set_access(c.where, c.access);
    const auto held = platform::open_root_program(core);
    if (c.refused_at.empty()) {
      EXPECT_TRUE(held.has_value());
    } else {
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error().error, std::make_error_code(std::errc::permission_denied));
      EXPECT_TRUE(platform::same_path(held.error().at, c.refused_at)) << platform::win::narrow(held.error().at.native());
    }
    set_access(c.where, own_only);
  }
}

// Between the check and the start an account swaps the core's folder for one with another
// program at the same path: the held file can be neither replaced nor renamed, and a start that
// would run the other program is refused (where renaming the folder itself is possible at all).
TEST(HeldProgram, ACoreSwappedAfterItsCheckIsNotStarted) {
  TempFolder folder;
  const auto app = folder.path() / "app";
  std::filesystem::create_directories(app);
  const auto core = app / "mihomo.exe";
  std::filesystem::copy_file(PELIO_TEST_CHILD, core);
  auto held = platform::open_root_program(core);
  ASSERT_TRUE(held.has_value());

  EXPECT_FALSE(::MoveFileExW(core.c_str(), (app / "moved.exe").c_str(), 0));
  EXPECT_FALSE(::DeleteFileW(core.c_str()));
  HANDLE writer = ::CreateFileW(core.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

  const bool moved = ::MoveFileExW(app.c_str(), (folder.path() / "away").c_str(), 0) != FALSE;
  // Windows keeps a folder with an open file in it from being renamed; Wine does not.
  RecordProperty("folder_renamed", moved ? "yes" : "no");
  if (moved) {
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(PELIO_SERVICE_TEST_CORE, core);
  }
  auto spawned = platform::spawn_with_output(**held, {"checked"});
  EXPECT_EQ(spawned.has_value(), !moved);
  if (spawned) {
    std::string out;
    char buffer[256];
    for (long n; (n = spawned->stdout_stream->read_some(buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(out, "[checked]\n");
    spawned->process->kill_and_reap();
  } else {
    EXPECT_EQ(spawned.error(), std::make_error_code(std::errc::permission_denied));
  }
  held->reset();
}

}  // namespace
}  // namespace pelio::test
