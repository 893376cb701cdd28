#pragma once
// The access rule of the helper service's named pipe: full access for LocalSystem and the
// Administrators group, read and write for users signed in at this machine (the interactive
// group), nothing for anyone else: no Everyone, no anonymous or network logons.

#include <windows.h>

#include <expected>
#include <string>

namespace pelio::platform::win {

// The rule in the system's text form (protected, so nothing is inherited into it).
inline constexpr const wchar_t* pipe_security_text = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

// A security descriptor built from a text form; freed when it goes out of scope.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(SecurityDescriptor&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() { ::LocalFree(descriptor_); }

  // Fails with the system's error code.
  static std::expected<SecurityDescriptor, DWORD> from_text(const wchar_t* text);

  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  // The access list (DACL) in text form; empty when it cannot be written.
  std::wstring dacl_text() const;

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace pelio::platform::win
