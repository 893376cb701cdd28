/*
 * Turns a security descriptor's text form into a system-allocated object, and its access list back
 * into text. The object from_text returns owns that memory until its destructor frees it;
 * dacl_text frees the system's string after copying it.
 */
#include "platform/windows/pipe_security.h"

#include <sddl.h>

namespace pelio::platform::win {

std::expected<SecurityDescriptor, DWORD> SecurityDescriptor::from_text(const wchar_t* text) {
  SecurityDescriptor built;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &built.descriptor_, nullptr)) {
    return std::unexpected(::GetLastError());
  }
  return built;
}

std::wstring SecurityDescriptor::dacl_text() const {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor_, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr)) {
    return {};
  }
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

}  // namespace pelio::platform::win
