#include "events/support.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/manager.h"
#include "state/app_state.h"

namespace pelio::test {

CoreDoubleProcess start_stand_in(const std::string& yaml, const std::optional<std::string>& script) {
  auto core = CoreDoubleProcess::start({core_double_program(), yaml, script});
  if (!core) throw std::runtime_error(core.error());
  return std::move(*core);
}

// A plain-text rejection does not throw here: the parser returns a discarded value, which is no
// object, so the result is null.
nlohmann::json Answer::error_record() const {
  auto parsed = nlohmann::json::parse(error, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json(nullptr);
}

Commands::Commands() : dispatcher_(std::make_shared<AppState>()) {}

Answer Commands::call(const std::string& name, nlohmann::ordered_json args) const {
  auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
  if (!answer) throw std::runtime_error("no command " + name);
  Answer out;
  out.ok = answer->ok;
  if (answer->ok) {
    out.value = nlohmann::json::parse(answer->text);
  } else {
    out.error = answer->text;
  }
  return out;
}

nlohmann::json Commands::ok(const std::string& name, nlohmann::ordered_json args) const {
  Answer answer = call(name, std::move(args));
  // The expectation does not end the call, so after a rejection the caller gets a null value.
  EXPECT_TRUE(answer.ok) << name << ": " << answer.error;
  return answer.value;
}

void use_core(CoreDoubleProcess& core, std::optional<std::string> secret) {
  core_manager().set_api(core.base_url(), std::move(secret));
  count_as_own(core);
}

void count_as_own(CoreDoubleProcess& core) {
  // Port 0 stands for no mixed port and is passed on as an empty optional.
  const int mixed = core.mixed_port();
  core_manager().set_stand_in_core(static_cast<std::uint32_t>(core.process().pid()),
                                   mixed != 0 ? std::optional(static_cast<std::uint16_t>(mixed)) : std::nullopt);
}

std::vector<std::string> ordered_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<nlohmann::json> journal_requests(const CoreDoubleProcess& core, const std::string& method,
                                             const std::string& prefix) {
  std::vector<nlohmann::json> out;
  for (const auto& line : core.journal_lines()) {
    auto entry = nlohmann::json::parse(line);
    if (entry.value("kind", "") == "request" && entry.value("method", "") == method &&
        entry.value("target", "").starts_with(prefix)) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace pelio::test
