#include "core/manager.h"

// Bodies follow; this first version fixes the interface.

namespace pelio {

struct CoreManager::Impl {
  CoreTimings timings;
  CoreApi api{"http://127.0.0.1:9090", std::nullopt};
};

CoreManager& CoreManager::instance() {
  static CoreManager manager;
  return manager;
}
CoreManager& core_manager() { return CoreManager::instance(); }

CoreManager::CoreManager() : impl_(std::make_unique<Impl>()) {}
CoreManager::~CoreManager() = default;

CoreStatus CoreManager::get_status() const { return {}; }
bool CoreManager::is_alive() const { return false; }
CoreApi CoreManager::get_api() const { return impl_->api; }
std::pair<std::string, std::optional<std::string>> CoreManager::get_api_endpoint() const {
  return {impl_->api.base_url(), impl_->api.secret()};
}
void CoreManager::set_api(std::string_view base_url, std::optional<std::string> secret) {
  impl_->api = CoreApi(base_url, std::move(secret));
}
void CoreManager::set_active_config(const std::filesystem::path&) {}
std::optional<std::filesystem::path> CoreManager::active_config() const { return std::nullopt; }
CoreMode CoreManager::mode() const { return CoreMode::NotRunning; }
std::uint32_t CoreManager::restart_count() const { return 0; }
std::optional<std::uint32_t> CoreManager::child_pid() const { return std::nullopt; }
Result<void> CoreManager::start(const std::filesystem::path&, const std::filesystem::path&) {
  return fail(AppError::runtime_plain_b());
}
Result<void> CoreManager::stop() { return {}; }
Result<void> CoreManager::restart(const std::filesystem::path&, const std::filesystem::path&) {
  return fail(AppError::runtime_plain_b());
}
Result<void> CoreManager::try_restart(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t) {
  return fail(AppError::runtime_plain_a());
}
Result<void> CoreManager::wait_for_ready(std::chrono::milliseconds) const { return fail(AppError::runtime_plain_b()); }
void CoreManager::mark_service_started() {}
void CoreManager::mark_service_stopped() {}
void CoreManager::publish_endpoint() const {}
void CoreManager::set_timings(const CoreTimings& timings) { impl_->timings = timings; }
CoreTimings CoreManager::timings() const { return impl_->timings; }
void CoreManager::set_service_control(std::shared_ptr<CoreServiceControl>) {}

Result<std::filesystem::path> find_mihomo_binary(BinarySearchForm) { return fail(AppError::core_binary_not_found()); }
Result<std::filesystem::path> get_config_path() { return fail(AppError::message("Cannot determine data directory")); }
void set_program_folder_override(std::optional<std::filesystem::path>) {}

}  // namespace pelio
