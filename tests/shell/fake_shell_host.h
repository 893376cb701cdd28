/*
 * Plays the desktop shell in memory. Window operations go through one helper that looks the label
 * up in the set of windows before it adds a journal line, while emitted events and exit requests
 * are noted without a label check. Tests set the public fields first, run the code, then compare
 * the journal; the lock guards the journal but not those fields.
 */
#pragma once
// A ShellHost that records every operation in one journal, so tests see the order of window
// operations, emitted events and exit requests together.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell_host.h"
#include "utils/app_handle.h"

namespace pelio::test {

class FakeShellHost final : public ShellHost {
 public:
  FakeShellHost() : handle_(std::make_shared<AppHandle>()) {}

  std::set<std::string> windows = {"main"};
  // One answer shared by all present windows. Setting nullopt gives the same result as asking
  // about an absent window.
  std::optional<bool> minimized = false;
  std::optional<std::filesystem::path> data_dir;
  bool tray_shown = true;  // what hides_to_tray() answers

  bool has_window(std::string_view label) const override { return windows.contains(std::string(label)); }
  bool set_decorations(std::string_view label, bool on) override {
    return record("decorations " + std::string(label) + (on ? " on" : " off"), label);
  }
  bool set_shadow(std::string_view label, bool on) override {
    return record("shadow " + std::string(label) + (on ? " on" : " off"), label);
  }
  bool show(std::string_view label) override { return record("show " + std::string(label), label); }
  bool hide(std::string_view label) override { return record("hide " + std::string(label), label); }
  bool focus(std::string_view label) override { return record("focus " + std::string(label), label); }
  std::optional<bool> is_minimized(std::string_view label) const override {
    if (!has_window(label)) return std::nullopt;
    return minimized;
  }
  // The payload is noted as received, without parsing, so a test must expect its exact JSON
  // spelling.
  void emit(std::string_view event, std::string payload_json) override {
    note("emit " + std::string(event) + " " + payload_json);
  }
  void request_exit(int code) override { note("exit " + std::to_string(code)); }
  bool hides_to_tray() const override { return tray_shown; }
  std::shared_ptr<AppHandle> app_handle() override { return handle_; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }

  // Public so that other fakes can add their steps to the same ordered list.
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
  }
  // Hands out a copy made under the lock, so entries noted later do not disturb a test's
  // iterators.
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    journal_.clear();
  }

 private:
  // With windows = {"main"}, hiding "other" returns false and leaves no line, so a missing line
  // can mean a missing window.
  bool record(std::string entry, std::string_view label) {
    if (!has_window(label)) return false;
    note(std::move(entry));
    return true;
  }

  std::shared_ptr<AppHandle> handle_;
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
};

}  // namespace pelio::test
