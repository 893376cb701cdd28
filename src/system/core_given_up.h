#pragma once
// What a core the crash recovery left stopped takes with it: the client's own system proxy no
// longer points at a port where nothing listens (one of the user's own stays, as at a sign-out),
// TUN is no longer reported on (nor saved on), and the connection flag is down.
//
// The recovery runs on the status stream's thread and may give up while the application ends
// (its state already gone): the action holds the state only for the moment it runs, does nothing
// once the state is gone, and is taken away when its holder goes, which `pelio --serve` and the
// desktop application keep no longer than their state.

#include <memory>

namespace pelio {

class AppState;

class CoreGivenUpFollowing {
 public:
  CoreGivenUpFollowing() = default;
  CoreGivenUpFollowing(CoreGivenUpFollowing&& other) noexcept;
  CoreGivenUpFollowing& operator=(CoreGivenUpFollowing&& other) noexcept;
  CoreGivenUpFollowing(const CoreGivenUpFollowing&) = delete;
  CoreGivenUpFollowing& operator=(const CoreGivenUpFollowing&) = delete;
  ~CoreGivenUpFollowing();

 private:
  friend CoreGivenUpFollowing follow_core_given_up(const std::shared_ptr<AppState>& state);
  void release();
  bool installed_ = false;
};

// Installs the actions for `state` (in place of any before them).
[[nodiscard]] CoreGivenUpFollowing follow_core_given_up(const std::shared_ptr<AppState>& state);

}  // namespace pelio
