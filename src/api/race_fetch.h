#pragma once
// race_fetch: one GET per candidate URL at the same time, for places that hold several
// equivalent addresses and want one that works. The caller hands in the HTTP client, the URLs,
// a parser that decides whether a body is acceptable (and what it means) and a RaceConfig.
//
// - race: the first acceptable answer wins; the other requests of its batch are abandoned at
//   once ("[race_fetch] Request cancelled: URL") and later batches never start.
// - benchmark: every request of every batch runs to its end; the acceptable answer that took the
//   least time wins (equal times: the one that arrived first).
//
// Each request runs as a task of the shared runtime and is bounded by `timeout` for the answer
// and its whole body; a status outside 200-299 is a failure; the body reaches the parser as
// UTF-8 text with invalid sequences replaced by U+FFFD. Every failure is one DEBUG line; the call
// itself never fails: none covers every way of finding no winner. It blocks the calling task
// until a winner is known or every batch has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.h"

namespace pelio {

struct RaceConfig {
  std::chrono::milliseconds timeout{5'000};  // one request: the answer and its whole body
  std::size_t batch_size = 0;                // URLs in flight at once; 0: all of them
  bool benchmark = false;                    // false: race strategy
};

// Called from several request tasks at once: it must be thread-safe.
template <typename T>
using ResponseParser = std::shared_ptr<const std::function<std::optional<T>(const std::string& body)>>;

template <typename T>
ResponseParser<T> make_parser(std::function<std::optional<T>(const std::string& body)> fn) {
  return std::make_shared<const std::function<std::optional<T>(const std::string&)>>(std::move(fn));
}

template <typename T>
struct RaceWinner {
  std::string url;  // exactly as the caller gave it
  T value;
  std::uint64_t elapsed_ms = 0;  // from the start of that URL's task to its parser's acceptance
};

namespace detail {
struct ErasedWinner {
  std::string url;
  std::shared_ptr<void> value;
  std::uint64_t elapsed_ms = 0;
};
using ErasedParser = std::function<std::shared_ptr<void>(const std::string& body)>;  // null: refused
std::optional<ErasedWinner> race_fetch_erased(const HttpClient& client, const std::vector<std::string>& urls,
                                              std::shared_ptr<const ErasedParser> parser, RaceConfig config);
}  // namespace detail

template <typename T>
std::optional<RaceWinner<T>> race_fetch(const HttpClient& client, const std::vector<std::string>& urls,
                                        ResponseParser<T> parser, RaceConfig config) {
  auto erased = std::make_shared<const detail::ErasedParser>([parser](const std::string& body) -> std::shared_ptr<void> {
    auto value = (*parser)(body);
    if (!value) return nullptr;
    return std::make_shared<T>(std::move(*value));
  });
  auto winner = detail::race_fetch_erased(client, urls, std::move(erased), config);
  if (!winner) return std::nullopt;
  return RaceWinner<T>{std::move(winner->url), std::move(*std::static_pointer_cast<T>(winner->value)),
                       winner->elapsed_ms};
}

// The benchmark strategy whatever the flag of `config` says.
template <typename T>
std::optional<RaceWinner<T>> benchmark_fetch(const HttpClient& client, const std::vector<std::string>& urls,
                                             ResponseParser<T> parser, RaceConfig config) {
  config.benchmark = true;
  return race_fetch<T>(client, urls, std::move(parser), config);
}

}  // namespace pelio
