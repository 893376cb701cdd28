#pragma once
// The holder of an action installed process-wide (a hook that outlives the call that set it, run
// later on some other thread): it takes the action away when it goes, so the program that keeps
// it decides how long the action stays, never longer than what the action works on.

#include <functional>
#include <utility>

namespace pelio {

class InstalledAction {
 public:
  InstalledAction() = default;
  // `take_away` removes the action; called once, when the holder goes (a moved-from holder has
  // nothing to take away).
  explicit InstalledAction(std::function<void()> take_away) : take_away_(std::move(take_away)) {}
  InstalledAction(InstalledAction&& other) noexcept : take_away_(std::exchange(other.take_away_, {})) {}
  InstalledAction& operator=(InstalledAction&& other) noexcept {
    if (this != &other) {
      release();
      take_away_ = std::exchange(other.take_away_, {});
    }
    return *this;
  }
  InstalledAction(const InstalledAction&) = delete;
  InstalledAction& operator=(const InstalledAction&) = delete;
  ~InstalledAction() { release(); }

 private:
  void release() {
    if (auto take_away = std::exchange(take_away_, {})) take_away();
  }
  std::function<void()> take_away_;
};

}  // namespace pelio
