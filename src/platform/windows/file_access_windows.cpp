// File checks of the helper service on Windows. Owners are compared as account numbers
// (platform/windows/account_ids.h); "writable only by root" means that nothing in the file's
// access list lets an account with fewer rights than the service change it.

#include <windows.h>
#include <aclapi.h>

#include <mutex>
#include <vector>

#include "platform/file_access.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/held_program_windows.h"
#include "platform/windows/pipe_security.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

using win::UniqueHandle;

std::unexpected<std::error_code> os_error(DWORD code) {
  return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
}

// The full name Windows makes of `path`. Names of devices ("\\.\pipe\x", "COM1", "C:\x\NUL")
// come out in the device namespace; opening one may connect to a pipe or a port, so those are
// refused before anything is opened.
std::expected<std::wstring, std::error_code> full_file_name(const std::filesystem::path& path) {
  const std::wstring& name = path.native();
  const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return os_error(::GetLastError());
  std::wstring full(size, L'\0');
  const DWORD n = ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return os_error(::GetLastError());
  full.resize(n);
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return os_error(ERROR_FILE_NOT_FOUND);
  return full;
}

// Rights that change a file or what a folder holds, or who may do so.
constexpr ACCESS_MASK changing_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True when the owner and every account the list grants any of `rights` hold the service's own
// rights.
bool only_own_rights_hold(PSID owner, PACL dacl, ACCESS_MASK rights) {
  if (owner == nullptr || !win::holds_own_rights(owner)) return false;
  // No access list at all lets everyone do everything.
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies only to new children
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Any other kind of entry than a plain grant is not read here, so it is not trusted.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    auto* sid = const_cast<PSID>(static_cast<const void*>(&ace->SidStart));
    if ((ace->Mask & rights) != 0 && !win::holds_own_rights(sid)) return false;
  }
  return true;
}

std::optional<std::wstring> module_file_name() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// A folder of the service's: LocalSystem and Administrators only, nothing inherited from above.
constexpr const wchar_t* service_folder_security_text = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::expected<FileFacts, std::error_code> facts_of(HANDLE file);

// A link or junction at the last component is opened itself, never followed.
std::expected<UniqueHandle, std::error_code> open_unfollowed(const std::filesystem::path& path, DWORD access) {
  const auto full = full_file_name(path);
  if (!full) return std::unexpected(full.error());
  UniqueHandle file(::CreateFileW(full->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return os_error(::GetLastError());
  return file;
}

class HandleCheckedFile final : public CheckedFile {
 public:
  HandleCheckedFile(UniqueHandle file, FileFacts facts) : file_(std::move(file)), facts_(facts) {}

  const FileFacts& facts() const override { return facts_; }

  std::expected<std::string, std::error_code> read_all(std::size_t max_bytes) override {
    if (!facts_.regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto too_large = [] { return std::unexpected(std::make_error_code(std::errc::file_too_large)); };
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_.get(), &size)) return os_error(::GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) return too_large();
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN)) return os_error(::GetLastError());
    std::string data;
    std::vector<char> buffer(65536);
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(file_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
        return os_error(::GetLastError());
      }
      if (n == 0) return data;
      if (data.size() + n > max_bytes) return too_large();
      data.append(buffer.data(), n);
    }
  }

  std::expected<void, std::error_code> narrow_to_owner() override {
    if (!facts_.regular || !facts_.own) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return {};
  }

 private:
  UniqueHandle file_;
  FileFacts facts_;
};

}  // namespace

std::expected<std::unique_ptr<CheckedFile>, std::error_code> open_without_following(const std::filesystem::path& path) {
  auto file = open_unfollowed(path, GENERIC_READ | READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!file) return std::unexpected(file.error());
  const auto facts = facts_of(file->get());
  if (!facts) return std::unexpected(facts.error());
  return std::make_unique<HandleCheckedFile>(std::move(*file), *facts);
}

std::expected<void, std::error_code> hand_over_folder(const std::filesystem::path&, const std::vector<std::string>&,
                                                      std::uint32_t, std::uint32_t) {
  return {};
}

std::expected<void, std::error_code> remove_account_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> ensure_service_folder(const std::filesystem::path& folder) {
  auto security = win::SecurityDescriptor::from_text(service_folder_security_text);
  if (!security) return os_error(security.error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security->get(), FALSE};
  if (::CreateDirectoryW(folder.c_str(), &attributes)) {
    // Set again on the new folder: not every implementation applies the list given at creation
    // (Wine does not).
    if (!::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, security->get())) {
      return os_error(::GetLastError());
    }
  } else {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return os_error(error);
    // Something stood there already: only a real folder that nobody but the service's kind of
    // account may change is taken, and then closed to everyone else.
    const DWORD attributes_now = ::GetFileAttributesW(folder.c_str());
    if (attributes_now == INVALID_FILE_ATTRIBUTES) return os_error(::GetLastError());
    if ((attributes_now & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes_now & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return os_error(ERROR_DIRECTORY);
    }
    if (!writable_only_by_root(folder)) return os_error(ERROR_ACCESS_DENIED);
    if (!::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, security->get())) {
      return os_error(::GetLastError());
    }
  }
  return {};
}

std::expected<FileFacts, std::error_code> inspect_without_following(const std::filesystem::path& path) {
  // Only the attributes and the owner are read.
  auto file = open_unfollowed(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!file) return std::unexpected(file.error());
  return facts_of(file->get());
}

namespace {

std::expected<FileFacts, std::error_code> facts_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return os_error(::GetLastError());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return os_error(rc);
  FileFacts facts;
  facts.owner = win::account_id(owner);
  facts.own = win::is_own_account(owner);
  ::LocalFree(descriptor);
  facts.regular = ::GetFileType(file) == FILE_TYPE_DISK &&
                  (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  facts.folder = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
  return facts;
}

// True when nobody but accounts with the service's own rights owns `path` or holds any of `rights`
// on it, read by name (false when its security cannot be read).
bool named_only_own_rights_hold(const std::filesystem::path& path, ACCESS_MASK rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return false;
  const bool only_own = only_own_rights_hold(owner, dacl, rights);
  ::LocalFree(descriptor);
  return only_own;
}

}  // namespace

bool writable_only_by_root(const std::filesystem::path& path) {
  return named_only_own_rights_hold(path, changing_rights);
}

namespace {

std::unexpected<RootPathRefusal> refused(std::errc code, std::filesystem::path at) {
  return std::unexpected(RootPathRefusal{std::make_error_code(code), std::move(at)});
}

// Rights on a folder above the core's that would let an account rename that folder (DELETE) or one
// inside it (FILE_DELETE_CHILD), or give itself those rights. Making new folders is not among them:
// the root of a drive lets every account do that, and a new name replaces nothing.
constexpr ACCESS_MASK renaming_rights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// True when nobody but accounts with the service's own rights owns `path` or holds any of `rights`
// on it, and it is no link or junction.
bool only_own_rights_on(const std::filesystem::path& path, ACCESS_MASK rights) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  return named_only_own_rights_hold(path, rights);
}

}  // namespace

namespace win {

std::optional<FileIdentity> identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace win

std::expected<void, RootPathRefusal> check_root_only_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return refused(std::errc::invalid_argument, path);
  if (!writable_only_by_root(path)) return refused(std::errc::permission_denied, path);
  return {};
}

std::expected<void, RootPathRefusal> check_service_program(const std::filesystem::path&) { return {}; }

// The file is opened first, shared for reading alone: from then on nobody can write, rename or
// delete it. Then every folder from the drive's root down is checked, so nobody but the service's
// kind of account can rename one of them away and put another program at the path either.
std::expected<std::unique_ptr<HeldProgram>, RootPathRefusal> open_root_program(const std::filesystem::path& path) {
  if (!path.is_absolute()) return refused(std::errc::invalid_argument, path);
  const auto full = full_file_name(path);
  if (!full) return refused(std::errc::permission_denied, path);
  const std::filesystem::path name(*full);
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return refused(std::errc::permission_denied, path);
  const auto facts = facts_of(file.get());
  if (!facts || !facts->regular) return refused(std::errc::permission_denied, path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return refused(std::errc::permission_denied, path);
  }
  const bool file_is_own = only_own_rights_hold(owner, dacl, changing_rights);
  ::LocalFree(descriptor);
  if (!file_is_own) return refused(std::errc::permission_denied, path);
  // The core's own folder: nobody else may add a file to it either (a library the core would
  // load from beside itself).
  const auto folder = name.parent_path();
  if (!only_own_rights_on(folder, changing_rights)) return refused(std::errc::permission_denied, folder);
  for (auto above = folder; above.has_relative_path();) {
    above = above.parent_path();
    if (!only_own_rights_on(above, renaming_rights)) return refused(std::errc::permission_denied, above);
  }
  const auto identity = win::identity_of(file.get());
  if (!identity) return refused(std::errc::permission_denied, path);
  return std::make_unique<win::OpenHeldProgram>(name, std::move(file), *identity);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  auto name = module_file_name();
  if (!name) return os_error(::GetLastError());
  return std::filesystem::path(*name);
}

namespace {

// The service's log: LocalSystem and Administrators only, nothing inherited from the folder.
constexpr const wchar_t* service_file_security_text = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// True when nobody but the service's kind of account owns the open file or may open it at all:
// the log holds what each account's core prints.
bool only_own_rights_may_open(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = only_own_rights_hold(owner, dacl, ~ACCESS_MASK{0});
  ::LocalFree(descriptor);
  return own;
}

// Writers of this process take turns here. Appends of one handle go to the end of the file, but
// not every implementation of the call finds the end and writes in one step (Wine does not).
// No lock on the file itself: one that another account could take would stop the service.
std::mutex& append_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::uint64_t> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                            std::uint64_t size_limit) {
  auto security = win::SecurityDescriptor::from_text(service_file_security_text);
  if (!security) return std::nullopt;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security->get(), FALSE};
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
  const auto open = [&](DWORD disposition) {
    return UniqueHandle(::CreateFileW(path.c_str(), access, share, &attributes, disposition,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  std::lock_guard lock(append_mutex());
  UniqueHandle file = open(OPEN_ALWAYS);
  if (!file && ::GetLastError() == ERROR_PATH_NOT_FOUND && path.has_parent_path()) {
    if (!ensure_service_folder(path.parent_path())) return std::nullopt;
    file = open(OPEN_ALWAYS);
  }
  if (!file) return std::nullopt;
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // The access list of a new file is set again: not every implementation applies the one given
  // at creation (Wine does not). The folder is the service's alone, so the name still leads to
  // the file just made.
  const auto protect = [&] {
    return ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, security->get()) != FALSE;
  };
  if (!existed && !protect()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  const bool plain_file = (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  // A file found in the log's place that another account made, may open, or that is a link is
  // not written to: it is deleted (a link itself, not what it leads to) and the log begun anew.
  if (existed && (!plain_file || !only_own_rights_may_open(file.get()))) {
    file.reset();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    if (!::DeleteFileW(path.c_str())) return std::nullopt;
    file = open(CREATE_NEW);
    if (!file || !protect() || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > size_limit || bytes.size() > size_limit - size) return std::nullopt;
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    return std::nullopt;
  }
  return size + written;
}

}  // namespace pelio::platform
