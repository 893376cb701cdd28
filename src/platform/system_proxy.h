#pragma once
// The desktop's per-user proxy setting: read it, and point it at a proxy (or switch it off).
// Both operations block (they talk to the settings store of the desktop), so callers run them on
// the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace pelio::platform {

// The setting as handed to and read from the desktop.
struct OsProxySetting {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
  // The addresses that go direct, joined with ";" ("localhost;127.*;...;<local>").
  std::string bypass;

  bool operator==(const OsProxySetting&) const = default;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Makes `setting` the user's proxy for every connection and lets running programs know. With
  // `enable` on, a later read gives `enable` on and the same host and port. The error is a text
  // for the user.
  virtual std::expected<void, std::string> apply(const OsProxySetting& setting) = 0;
  // The user's current proxy setting.
  virtual std::expected<OsProxySetting, std::string> read() = 0;
  // What a read gives right after `setting` was applied with `enable` on: the desktop may keep
  // the bypass list in a form of its own. Reads nothing.
  virtual OsProxySetting kept_form(const OsProxySetting& setting) const { return setting; }
};

// The real desktop setting (GSettings `org.gnome.system.proxy` on Linux).
std::shared_ptr<SystemProxy> make_desktop_system_proxy();

// A setting held in memory, for tests: it starts off and counts what is done to it; either
// operation can be made to fail.
class MemorySystemProxy final : public SystemProxy {
 public:
  std::expected<void, std::string> apply(const OsProxySetting& setting) override;
  std::expected<OsProxySetting, std::string> read() override;

  // Changes the setting as another program would (not counted as an apply).
  void set_outside(const OsProxySetting& setting);
  OsProxySetting current() const;
  int apply_count() const;
  int read_count() const;
  // A non-empty text makes the operation fail with it; an empty one lets it succeed again.
  void fail_apply(std::string text);
  void fail_read(std::string text);

 private:
  mutable std::mutex mutex_;
  OsProxySetting setting_;
  int applies_ = 0;
  int reads_ = 0;
  std::string apply_error_;
  std::string read_error_;
};

}  // namespace pelio::platform
