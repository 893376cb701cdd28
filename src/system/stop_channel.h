#pragma once
// A one-shot stop channel between whoever controls a background loop and the loop itself. The
// receiving end becomes ready when the signal is sent and also when the sending end is dropped
// without sending, so a loop whose controller has replaced or forgotten it ends as well.

#include <functional>
#include <memory>
#include <utility>

namespace pelio {

class StopSender;
class StopReceiver;

std::pair<StopSender, StopReceiver> make_stop_channel();

namespace detail {
struct StopState;
}

class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();  // dropping the sender readies the receiver

  void send();

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_channel();
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  bool ready() const;
  // Calls `callback` once when the channel becomes ready (at once, on this thread, when it already
  // is). A later call replaces a callback that has not run yet; nullptr removes it.
  void on_ready(std::function<void()> callback) const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_channel();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace pelio
