#include "country/subscription_source.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "text/quote.h"
#include "utils/file.h"
#include "utils/log.h"

namespace pelio {
namespace {
std::atomic<SubscriptionSource> current_source{nullptr};
}  // namespace

void set_subscription_source(SubscriptionSource source) { current_source.store(source); }

SubscriptionText load_subscription() {
  const SubscriptionSource source = current_source.load();
  return source != nullptr ? source() : read_plain_subscription_file();
}

SubscriptionText read_plain_subscription_file() {
  auto dir = get_app_data_dir();
  if (!dir) return fail(AppError::message("读取订阅失败: " + dir.error().message_text()));
  const std::filesystem::path path = *dir / "sub.yaml";
  log_debug("pelio_lib::config::subscription", "Loading subscription from: " + text::debug_quoted(path.string()));
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::optional<std::string>();
  std::ifstream file(path, std::ios::binary);
  std::string text;
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad()) {
    return fail(AppError::message("读取订阅失败: " + std::generic_category().message(errno)));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace pelio
