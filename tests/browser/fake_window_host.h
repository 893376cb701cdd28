/*
 * Keeps one record per window label in a map, so a test can read back what the code under test
 * asked for. One mutex guards the records, which lets that code and the test run on different
 * threads. Arranged errors are plain public fields that the matching methods look at. A held
 * creation blocks inside create(), so the order for a test is hold_creation(), start the creation
 * on another thread, wait_creating(), then release_creation().
 */
#pragma once
// A window host that keeps its windows as records: what was created with which settings, the
// scripts each page was handed, focus and close requests. Failures and a held creation can be
// arranged; "closing a window by hand" removes it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/window_host.h"

namespace pelio::test {

class FakeWindowHost final : public WindowHost {
 public:
  struct Window {
    BrowserWindowOptions options;
    std::string url;
    bool visible = true;
    int focused = 0;
    std::vector<std::string> scripts;
    std::vector<std::vector<SessionDataType>> cleared;
  };

  bool exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }

  // An unknown label and fail_visibility give the same empty answer, so a caller cannot tell a
  // missing window from a failed query.
  std::optional<bool> is_visible(const std::string& label) override {
    std::lock_guard lock(mutex_);
    if (fail_visibility) return std::nullopt;
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.visible;
  }

  TextResult<void> focus(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    ++it->second.focused;
    return {};
  }

  // Succeeds for an unknown label too and records the request either way, so closed() may name a
  // window that was not there, or name one twice.
  TextResult<void> request_close(const std::string& label) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(label);
    windows_.erase(label);
    return {};
  }

  TextResult<void> create(const BrowserWindowOptions& options) override {
    std::unique_lock lock(mutex_);
    ++creating_;
    changed_.notify_all();
    // Without a hold the predicate is true at once and the mutex is never released, so
    // wait_creating() cannot count this creation. With a hold, wait() gives up the mutex and the
    // other methods stay usable.
    changed_.wait(lock, [&] { return !hold_creation_; });
    --creating_;
    // Recorded before the error check, so created() also lists attempts that fail.
    created_.push_back(options);
    if (create_error) return std::unexpected(*create_error);
    // A second creation under the same label replaces the record, with its scripts and focus
    // count.
    windows_[options.label] = Window{options, options.url};
    return {};
  }

  TextResult<void> evaluate(const std::string& label, const std::string& script) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    // The window is looked up first, so the arranged error shows only for an existing window, and
    // a refused script is not recorded.
    if (evaluate_error) return std::unexpected(*evaluate_error);
    it->second.scripts.push_back(script);
    return {};
  }

  TextResult<std::string> current_url(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    if (url_error) return std::unexpected(*url_error);
    return it->second.url;
  }

  TextResult<void> clear_site_data(const std::string& label, std::span<const SessionDataType> types) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    if (clear_error) return std::unexpected(*clear_error);
    it->second.cleared.emplace_back(types.begin(), types.end());
    return {};
  }

  // The user closes the window with its close button.
  void close_by_hand(const std::string& label) {
    std::lock_guard lock(mutex_);
    // closed_ stays as it is, which lets a test tell this from request_close().
    windows_.erase(label);
  }
  void set_visible(const std::string& label, bool visible) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an unknown label instead of adding a window.
    windows_.at(label).visible = visible;
  }
  void set_url(const std::string& label, std::string url) {
    std::lock_guard lock(mutex_);
    windows_.at(label).url = std::move(url);
  }
  std::optional<Window> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<BrowserWindowOptions> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Creations wait until release_creation(); wait_creating(n) waits until n of them wait.
  void hold_creation() {
    std::lock_guard lock(mutex_);
    hold_creation_ = true;
  }
  void release_creation() {
    std::lock_guard lock(mutex_);
    hold_creation_ = false;
    changed_.notify_all();
  }
  bool wait_creating(int count) {
    std::unique_lock lock(mutex_);
    // Returns false after ten seconds, so a creation that never starts cannot hang the test.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return creating_ >= count; });
  }

  // The methods read these under the mutex but a test assigns them without it, so set them before
  // other threads use the host.
  std::optional<std::string> create_error;
  std::optional<std::string> evaluate_error;
  std::optional<std::string> url_error;
  std::optional<std::string> clear_error;
  bool fail_visibility = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Window> windows_;
  std::vector<BrowserWindowOptions> created_;
  std::vector<std::string> closed_;
  bool hold_creation_ = false;
  int creating_ = 0;
};

}  // namespace pelio::test
