#pragma once
// The command dispatcher: matches a command name exactly, answers three commands at once and
// starts every other one as a task on the runtime. It is transport-neutral: the desktop window
// and the loopback bridge both call invoke().

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.h"

namespace pelio {

struct CommandAnswer {
  bool ok = false;
  std::string text;  // ok: the result's JSON text; otherwise the rejection text
  bool error_is_json = false;  // the rejection is a JSON value (its text), not a plain text
};

using Responder = std::function<void(CommandAnswer)>;

// The joined command tables of every src/commands area (generated at build time).
std::span<const CommandTable> all_command_tables();

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<AppState> state);
  // Tests add tables of their own beside the program's.
  Dispatcher(std::shared_ptr<AppState> state, std::vector<CommandTable> extra_tables);
  ~Dispatcher();

  // Returns false when no command has that name; `respond` is then never called. Otherwise
  // `respond` is called exactly once, either before invoke returns (the three immediate
  // commands) or later from a runtime worker.
  bool invoke(std::string_view name, Json args, Caller caller, Responder respond) const;

  // Runs a call and waits for its answer; nullopt when the name is unknown.
  std::optional<CommandAnswer> invoke_and_wait(std::string_view name, Json args, Caller caller = {}) const;

  AppState& state() const { return *state_; }

  // The entry of a name, matched exactly; nullptr when unknown.
  const CommandEntry* find(std::string_view name) const;
  // Every entry of the table, the immediate ones included.
  const std::vector<const CommandEntry*>& entries() const;
  // Names that occur more than once across the joined tables (must be empty).
  const std::vector<std::string>& duplicate_names() const;

 private:
  struct NameIndex;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<NameIndex> index_;
};

// The framework's rejection texts for calls that never reach a handler.
std::string command_not_found_text(std::string_view name);

}  // namespace pelio
