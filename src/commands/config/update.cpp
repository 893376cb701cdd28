// The application-update check: is the published Windows version newer than the client's own?

#include <nlohmann/json.hpp>

#include "api/app_update.h"
#include "lib/command.h"

namespace pelio {
namespace {

CommandResult check_app_update_command(const CommandCall& call) {
  VozivuvVersion versions;
  // The reader fills versions in place and checks the shape itself, as the argument is declared as
  // Any; versions is used only after it succeeds.
  if (auto read = read_vozivuv_version(JsonNode(call.args.at("versions")), versions); !read) {
    return reject_args(call, "versions", read.error());
  }
  // Borrows the string from the call's arguments without a copy; get_ref throws on another type,
  // so the String spec below must stay.
  const auto check = check_app_update(call.args.at("localVersion").get_ref<const std::string&>(), versions);
  Json answer = Json::object();
  answer["hasUpdate"] = check.has_update;
  // Null when the check yields no remote version; the key itself is still sent.
  answer["remoteVersion"] = check.remote_version ? Json(*check.remote_version) : Json(nullptr);
  return answer;
}

constexpr ArgSpec update_args[] = {{"localVersion", ArgType::String}, {"versions", ArgType::Any}};

constexpr CommandEntry entries[] = {
    {"check_app_update", check_app_update_command, update_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_update){pelio::entries};
