/*
 * Finds a command by its exact name, runs its handler and turns whatever happens into one
 * CommandAnswer. The constructor builds a name index over the immediate entries, the joined tables
 * and any extra tables. invoke looks the name up there, then either runs finish on the calling
 * thread or spawns a runtime task that does so. finish checks the arguments, calls the handler and
 * writes the result, and exceptions derived from std::exception become rejections, so the
 * responder still gets its answer.
 */
#include "lib/dispatcher.h"

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "events/event_names.h"
#include "pelio/build_settings.h"
#include "platform/process_memory.h"
#include "state/app_state.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

// The three commands answered inside the dispatcher, before it returns.
CommandResult get_version(const CommandCall&) { return Json(std::string(build_settings::app_version)); }
CommandResult get_auth_right_ui_variant(const CommandCall&) { return Json(std::uint8_t{1}); }
// The list is parsed first so that the page receives JSON; the bare text would be sent as one
// quoted string.
CommandResult get_event_names(const CommandCall&) { return Json::parse(event_names_json()); }

// Being in this array is what makes a command immediate. Its handler runs on the thread that
// called invoke and holds it up until the answer is given.
constexpr CommandEntry immediate_entries[] = {
    {"get_version", get_version},
    {"get_auth_right_ui_variant", get_auth_right_ui_variant},
    {"get_event_names", get_event_names},
};

// Decides by address, not by name. This works because the index keeps pointers to the original
// entries; a copied entry would be treated as an ordinary command.
bool is_immediate(const CommandEntry* entry) {
  return entry >= std::begin(immediate_entries) && entry < std::end(immediate_entries);
}

// The index has slots for lengths 0 to 63, so a name must be shorter than this to be found.
constexpr std::size_t max_name_length = 64;

// A command that worked this long has most likely built and freed large structures (a delay
// test, a grouping, the core's map of groups, a runtime configuration of a large subscription):
// its worker hands the freed pages back once it has answered. Short commands skip it.
constexpr auto release_after = std::chrono::milliseconds(10);


  std::array<std::vector<const CommandEntry*>, max_name_length> by_length;
  std::vector<std::string> duplicates;
  std::vector<const CommandEntry*> all;

}  // namespace

// Candidates grouped by name length, built once: matching is a length index plus byte compares.
struct Dispatcher::NameIndex {
  std::array<std::vector<const CommandEntry*>, max_name_length> by_length;
  std::vector<std::string> duplicates;
  std::vector<const CommandEntry*> all;

  // Keeps pointers into the tables, so the entries must outlive the dispatcher. The order of
  // adding matters: when a name occurs twice, find returns the entry added first, which puts the
  // immediate commands ahead of the rest.
  explicit NameIndex(const std::vector<CommandTable>& extra) {
    std::map<std::string_view, int> seen;
    auto add = [&](const CommandEntry& entry) {
      all.push_back(&entry);
      // Comparing with exactly 2 lists a name once, even if it occurs three or more times.
      if (++seen[entry.name] == 2) duplicates.emplace_back(entry.name);
      if (entry.name.size() < max_name_length) by_length[entry.name.size()].push_back(&entry);
    };
    for (const auto& entry : immediate_entries) add(entry);
    for (const CommandTable& table : all_command_tables()) {
      for (const auto& entry : table) add(entry);
    }
    for (const CommandTable& table : extra) {
      for (const auto& entry : table) add(entry);
    }
  }
};

namespace {

CommandAnswer finish(const CommandEntry& entry, const Json& args, AppState& state, const Caller& caller) {
  // Handlers run only after this check, so they can rely on required keys being present with the
  // declared type.
  if (auto checked = check_command_args(entry, args); !checked) return {false, checked.error()};
  try {
    CommandCall call{entry.name, args, state, caller};
    CommandResult result = entry.handler(call);
    if (!result) {
      CommandAnswer rejected{false, std::move(result.error())};
      rejected.error_is_json = take_json_rejection(rejected.text);
      return rejected;
    }
    // This has to come before dump: the mark contains the byte 0xFF, which the writer refuses as
    // invalid UTF-8.
    if (std::string text; take_json_text_answer(*result, text)) return {true, std::move(text)};
    try {
      return {true, result->dump()};
    } catch (const nlohmann::json::exception& e) {
      // A value that cannot be written rejects the call with the writer's message.
      return {false, e.what()};
    }
  } catch (const std::exception& e) {
    // An exception that leaves the handler takes the AppError text form, unlike the writer's
    // message above, which is passed on as it is.
    return {false, AppError::message(e.what()).into_error_text()};
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(std::shared_ptr<AppState> state) : Dispatcher(std::move(state), {}) {}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::vector<CommandTable> extra_tables)
    : state_(std::move(state)), index_(std::make_unique<NameIndex>(extra_tables)) {}

// Defined here because NameIndex is incomplete in the header, and unique_ptr needs the full type
// to delete it.
Dispatcher::~Dispatcher() = default;

// The length test guards the array index. Entries in one slot share the length of the name, so
// comparing that many bytes is a complete, case-sensitive match.
const CommandEntry* Dispatcher::find(std::string_view name) const {
  if (name.size() >= max_name_length) return nullptr;
  for (const CommandEntry* entry : index_->by_length[name.size()]) {
    if (std::memcmp(entry->name.data(), name.data(), name.size()) == 0) return entry;
  }
  return nullptr;
}

const std::vector<const CommandEntry*>& Dispatcher::entries() const { return index_->all; }

const std::vector<std::string>& Dispatcher::duplicate_names() const { return index_->duplicates; }

bool Dispatcher::invoke(std::string_view name, Json args, Caller caller, Responder respond) const {
  const CommandEntry* entry = find(name);
  if (entry == nullptr) return false;
  if (is_immediate(entry)) {
    respond(finish(*entry, args, *state_, caller));
    return true;
  }
  // The task holds its own share of the state, so the state lives until the task is done even if
  // the dispatcher is destroyed first.
  auto state = state_;
  Runtime::instance().spawn([entry, state, args = std::move(args), caller = std::move(caller),
                             respond = std::move(respond)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    respond(finish(*entry, args, *state, caller));
    if (std::chrono::steady_clock::now() - started >= release_after) platform::release_freed_memory();
  });
  return true;
}

std::optional<CommandAnswer> Dispatcher::invoke_and_wait(std::string_view name, Json args,
                                                         Caller caller) const {
  // The promise is shared because a Responder is a std::function, which needs a copyable callable,
  // and std::promise can only be moved.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  if (!invoke(name, std::move(args), std::move(caller), [promise](CommandAnswer answer) {
        promise->set_value(std::move(answer));
      })) {
    return std::nullopt;
  }
  // Blocks the calling thread until the task has answered; for an immediate command the value is
  // already there.
  return future.get();
}

}  // namespace pelio
