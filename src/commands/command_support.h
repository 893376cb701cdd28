#pragma once
// Small shared pieces of the command areas that talk to the core's controller.

#include <optional>

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "utils/app_error.h"

namespace pelio {

// A failure of an inner operation is never passed on as it is: it becomes a new runtime error
// (E3003) that carries the inner error's display text.
inline AppError wrap_runtime_error(const AppError& inner) { return AppError::message(inner.message_text()); }

// An optional argument: absent and null both read as not given. The dispatcher has already
// checked its type.
template <typename T>
std::optional<T> optional_arg(const CommandCall& call, const char* key) {
  const auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null()) return std::nullopt;
  return found->template get<T>();
}

inline std::string text_arg(const CommandCall& call, const char* key) { return call.args.at(key).get<std::string>(); }

}  // namespace pelio
