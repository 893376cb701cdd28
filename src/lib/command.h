#pragma once
// What a command of the web UI is: a name, the arguments it declares and a handler. Each
// src/commands/<area> file exports its own constant table with PELIO_COMMAND_TABLE(<id>); the
// dispatcher joins them.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/app_error.h"

namespace pelio {

// Command arguments and answers keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

class AppState;

// Who is calling: the window label and the origin of the calling document, and whether that
// document is the window's top-level page (not a frame inside it).
struct Caller {
  std::string window = "main";
  std::string origin;
  bool top_level = true;
};

struct CommandCall {
  std::string_view name;
  const Json& args;  // already checked against the command's declared arguments
  AppState& state;             // handed only to handlers that use it; the page sends no such key
  const Caller& caller;
};

// A success value (sent to the page as its JSON text) or the text the call is rejected with.
using CommandResult = std::expected<Json, std::string>;
using CommandHandler = CommandResult (*)(const CommandCall& call);

// Rejects a call with an AppError's text form.
inline std::unexpected<std::string> reject(const AppError& error) { return std::unexpected(error.into_error_text()); }
// Rejects a call with a plain text.
inline std::unexpected<std::string> reject_text(std::string text) { return std::unexpected(std::move(text)); }
// Rejects a call with a JSON value of its own (an error record the pages read as an object, not
// as a text). The dispatcher hands it on as CommandAnswer::error_is_json.
std::unexpected<std::string> reject_value(const Json& value);
// True when `text` came from reject_value; the mark is then removed and `text` is the value's JSON.
bool take_json_rejection(std::string& text);
// Answers with JSON text the handler wrote itself: a large answer (a hundred thousand records)
// costs far less written straight to text than built as a JSON value and then written. `text`
// must be one JSON value in the dispatcher's own compact form.
Json json_text_answer(std::string text);
// True when `value` came from json_text_answer; its text is then moved into `text`.
bool take_json_text_answer(Json& value, std::string& text);

enum class ArgType {
  String,
  Bool,
  I32,
  I64,
  U8,
  U16,
  U32,
  U64,
  F64,
  Object,
  Array,
  StringArray,
  Any,  // any JSON value, null included
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;  // absent or null reaches the handler as absent
};

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
  std::span<const ArgSpec> args = {};
};

using CommandTable = std::span<const CommandEntry>;

// Checks one call's arguments against the declaration; gives the invalid-arguments text
// ("invalid args `key` for command `name`: reason") for the first one that does not fit.
std::expected<void, std::string> check_command_args(const CommandEntry& entry, const Json& args);

// The invalid-arguments text, for handlers whose argument is a record read by a reader of its own
// (declared as ArgType::Any): the call is refused the same way as by check_command_args.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
inline std::unexpected<std::string> reject_args(const CommandCall& call, std::string_view key, std::string_view reason) {
  return std::unexpected(invalid_args_text(key, call.name, reason));
}

}  // namespace pelio

#define PELIO_COMMAND_TABLE(id)                 \
  namespace pelio {                             \
  extern const CommandTable command_table_##id; \
  }                                             \
  const ::pelio::CommandTable pelio::command_table_##id
