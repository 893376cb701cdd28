#pragma once
// A core's output stream cut into lines, as spawn_sidecar delivers them on every system.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pelio::platform {

// A line longer than this is delivered in pieces, so a child that never writes a line feed
// cannot make the watcher hold an unbounded buffer.
inline constexpr std::size_t sidecar_max_line_bytes = 64 * 1024;

class LineCutter {
 public:
  // Takes what was read and hands every line it completes (without its line feed) to `deliver`.
  template <typename Deliver>
  void add(std::string_view bytes, const Deliver& deliver) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t at; (at = pending_.find('\n', start)) != std::string::npos; start = at + 1) {
      deliver(pending_.substr(start, at - start));
    }
    pending_.erase(0, start);
    while (pending_.size() >= sidecar_max_line_bytes) {
      deliver(pending_.substr(0, sidecar_max_line_bytes));
      pending_.erase(0, sidecar_max_line_bytes);
    }
  }

  // At the end of the stream: the last line, when it had no line feed.
  template <typename Deliver>
  void finish(const Deliver& deliver) {
    if (!pending_.empty()) deliver(std::exchange(pending_, {}));
  }

 private:
  std::string pending_;
};

}  // namespace pelio::platform
