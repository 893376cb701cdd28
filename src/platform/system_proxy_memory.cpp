/*
 * Keeps the proxy setting in memory behind one mutex that also guards both counters and both error
 * texts, so a test may plant errors or look at the counts while another thread applies or reads.
 */
#include "platform/system_proxy.h"

namespace pelio::platform {

std::expected<void, std::string> MemorySystemProxy::apply(const OsProxySetting& setting) {
  std::lock_guard lock(mutex_);
  // Checked before anything is stored: a failed apply leaves both the setting and its count as
  // they were.
  if (!apply_error_.empty()) return std::unexpected(apply_error_);
  setting_ = setting;
  ++applies_;
  return {};
}

std::expected<OsProxySetting, std::string> MemorySystemProxy::read() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so a read that fails counts too, unlike a failed apply.
  ++reads_;
  if (!read_error_.empty()) return std::unexpected(read_error_);
  return setting_;
}

void MemorySystemProxy::set_outside(const OsProxySetting& setting) {
  std::lock_guard lock(mutex_);
  setting_ = setting;
}

OsProxySetting MemorySystemProxy::current() const {
  std::lock_guard lock(mutex_);
  return setting_;
}

int MemorySystemProxy::apply_count() const {
  std::lock_guard lock(mutex_);
  return applies_;
}

int MemorySystemProxy::read_count() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void MemorySystemProxy::fail_apply(std::string text) {
  std::lock_guard lock(mutex_);
  apply_error_ = std::move(text);
}

void MemorySystemProxy::fail_read(std::string text) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(text);
}

}  // namespace pelio::platform
