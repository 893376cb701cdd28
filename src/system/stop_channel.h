#pragma once
// A one-shot stop channel between whoever controls a background loop and the loop itself. The
// receiving end becomes ready when the signal is sent and also when the sending end is dropped
// without sending, so a loop whose controller has replaced or forgotten it ends as well.

#include <functional>
#include <memory>
#include <utility>

namespace pelio {

class LoopStopSender;
class LoopStopReceiver;

std::pair<LoopStopSender, LoopStopReceiver> make_stop_channel();

namespace detail {
struct StopState;
}

class LoopStopSender {
 public:
  LoopStopSender(LoopStopSender&&) noexcept = default;
  LoopStopSender& operator=(LoopStopSender&& other) noexcept;
  LoopStopSender(const LoopStopSender&) = delete;
  LoopStopSender& operator=(const LoopStopSender&) = delete;
  ~LoopStopSender();  // dropping the sender readies the receiver

  void send();

 private:
  friend std::pair<LoopStopSender, LoopStopReceiver> make_stop_channel();
  explicit LoopStopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class LoopStopReceiver {
 public:
  bool ready() const;
  // Calls `callback` once when the channel becomes ready (at once, on this thread, when it already
  // is). A later call replaces a callback that has not run yet; nullptr removes it.
  void on_ready(std::function<void()> callback) const;

 private:
  friend std::pair<LoopStopSender, LoopStopReceiver> make_stop_channel();
  explicit LoopStopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace pelio
