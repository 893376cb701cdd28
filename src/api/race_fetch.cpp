/*
 * Sends one GET per URL as runtime tasks, batch after batch, and picks a winner from what they
 * deliver through a channel made for each batch. A task fetches, checks the status, parses and
 * sends at most one message, then signs off whatever the outcome. The calling side receives until
 * a message arrives or all senders have signed off. A race then cancels the rest through the
 * batch's token, while a benchmark drains every batch and sorts by time.
 */
#include "api/race_fetch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>

#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/utf8.h"

namespace pelio::detail {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kTarget = "pelio_lib::utils::http";

// The messages of one batch. Its capacity is the batch length, so a task never waits to send;
// it closes when the last task has ended. After the strategy stops receiving, sends are dropped.
class BatchChannel {
 public:
  // The count must match the tasks that will call sender_done(): one too many and receive() could
  // wait forever, one too few and it could report the end early.
  explicit BatchChannel(std::size_t senders) : senders_(senders) {}

  void send(ErasedWinner winner) {
    std::lock_guard lock(mutex_);
    if (!receiving_) return;
    queue_.push_back(std::move(winner));
    changed_.notify_all();
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    --senders_;
    changed_.notify_all();
  }
  // The next message, or none once every sender is done and nothing is left.
  std::optional<ErasedWinner> receive() {
    std::unique_lock lock(mutex_);
    // Messages left by finished senders still come out: with two queued and no sender left, two
    // calls return them and the third gives none.
    changed_.wait(lock, [this] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    auto winner = std::move(queue_.front());
    queue_.pop_front();
    return winner;
  }
  void stop_receiving() {
    std::lock_guard lock(mutex_);
    receiving_ = false;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ErasedWinner> queue_;
  std::size_t senders_;
  bool receiving_ = true;
};

struct RequestTask {
  std::string url;
  std::chrono::milliseconds timeout;
  HttpClient client;
  std::shared_ptr<const ErasedParser> parser;
  std::shared_ptr<BatchChannel> channel;
  std::shared_ptr<CancelToken> token;  // null in the benchmark strategy
  std::string_view prefix;             // "[race_fetch]" or "[benchmark_fetch]"

  void run() const {
    struct Done {
      BatchChannel& channel;
      // Runs on every return below, after any send, so a message is queued before its sender signs
      // off. A missed sign-off would leave receive() waiting.
      ~Done() { channel.sender_done(); }
    } done{*channel};
    const auto start = steady_clock::now();
    const std::string head = std::string(prefix) + " ";
    auto cancelled = [&] { log_debug(kTarget, head + "Request cancelled: " + url); };

    // The deadline counts from when the task begins to run, so time spent waiting for the runtime
    // does not use it up.
    auto answer = client.get(url, RequestLimits{start + timeout, token.get()});
    if (!answer) {
      switch (answer.error().kind) {
        case HttpFailureKind::Cancelled: return cancelled();
        case HttpFailureKind::Timeout:
          return log_debug(kTarget, head + url + " timeout after " + std::to_string(timeout.count()) + "ms");
        case HttpFailureKind::Transport: return log_debug(kTarget, head + url + " failed: " + answer.error().text);
      }
    }
    if (!answer->success()) return log_debug(kTarget, head + url + " failed: " + http_status_error_text(url, answer->status));
    if (token && token->cancelled()) return cancelled();
    auto value = (*parser)(utf8_lossy(answer->body));
    if (!value) return;
    // A winner found elsewhere while this body was being parsed takes precedence.
    if (token && token->cancelled()) return cancelled();
    // Includes the parsing and drops fractions: 12.9 ms counts as 12, so equal times do occur.
    const auto elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());
    log_debug(kTarget, head + "Success: " + url + " (" + std::to_string(elapsed_ms) + "ms)");
    channel->send(ErasedWinner{url, std::move(value), elapsed_ms});
  }
};

// Starts one task per URL of the batch, in list order.
std::shared_ptr<BatchChannel> start_batch(const HttpClient& client, std::span<const std::string> batch,
                                          const std::shared_ptr<const ErasedParser>& parser, const RaceConfig& config,
                                          const std::shared_ptr<CancelToken>& token) {
  auto channel = std::make_shared<BatchChannel>(batch.size());
  const std::string_view prefix = config.benchmark ? "[benchmark_fetch]" : "[race_fetch]";
  for (const auto& url : batch) {
    // The task holds its own copy of the URL and shares the parser, channel and token, since a
    // losing request may still be running after the race has returned.
    Runtime::instance().spawn([task = RequestTask{url, config.timeout, client, parser, channel, token, prefix}] {
      task.run();
    });
  }
  return channel;
}

}  // namespace

std::optional<ErasedWinner> race_fetch_erased(const HttpClient& client, const std::vector<std::string>& urls,
                                              std::shared_ptr<const ErasedParser> parser, RaceConfig config) {
  if (urls.empty()) return std::nullopt;
  // Never 0, so the loop below advances. Five URLs with a batch size of 2 go out as 2, 2 and 1; a
  // size of 0 or above 5 sends all five together.
  const std::size_t length =
      config.batch_size != 0 && urls.size() >= config.batch_size ? config.batch_size : urls.size();
  std::vector<ErasedWinner> results;  // benchmark: every success, in order of arrival
  for (std::size_t first = 0; first < urls.size(); first += length) {
    const std::span<const std::string> batch(urls.data() + first, std::min(length, urls.size() - first));
    if (config.benchmark) {
      // Draining ends when the slowest request of the batch has ended, and only then does the next
      // batch start.
      auto channel = start_batch(client, batch, parser, config, nullptr);
      while (auto message = channel->receive()) results.push_back(std::move(*message));
      continue;
    }
    auto token = std::make_shared<CancelToken>();
    auto channel = start_batch(client, batch, parser, config, token);
    if (auto winner = channel->receive()) {
      // Both steps are needed: the token stops requests still under way, and closing the channel
      // drops a message from a task already past its last check.
      token->cancel();
      channel->stop_receiving();
      return winner;
    }
  }
  // A race adds nothing to results, so one whose batches all ended without a winner returns here.
  if (results.empty()) return std::nullopt;
  // Stable, so arrival order settles ties: of 40, 35 and 35 ms, the 35 that arrived first wins.
  std::stable_sort(results.begin(), results.end(),
                   [](const ErasedWinner& a, const ErasedWinner& b) { return a.elapsed_ms < b.elapsed_ms; });
  return std::move(results.front());
}

}  // namespace pelio::detail
