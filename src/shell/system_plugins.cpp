/*
 * Answers the pages' plugin commands for opening links, notifications, side programs, system
 * facts, sharing and files. Each invoke either returns false without touching the responder, when
 * the command is not its own, or responds once before it returns true. Arguments arrive as untyped
 * JSON, so they are checked first, then held against the plugin's scope, and only then acted on.
 * The opener, shell and file-system plugins take their scopes from the application context in
 * configure(), which replaces what the constructor was given.
 */
#include "shell/system_plugins.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/file_access.h"
#include "platform/process.h"
#include "shell/app_context.h"
#include "shell/plugin_scopes.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// Absent key, value of another type and arguments that are no object all give nothing, so {"url":
// 5} is reported to the page just like a missing "url". A result also proves that `args` is an
// object, which later lookups in the callers rely on.
std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads a switch from the nested "options" object. Only a JSON true switches it on: {"options":
// {"append": "yes"}} and a missing "options" both count as false.
bool bool_option(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto options = args.find("options");
  if (options == args.end() || !options->is_object()) return false;
  auto it = options->find(key);
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

// A plugin the context has no entry for gets an empty pattern list, and with no pattern to match,
// nothing is admitted.
std::vector<std::string> context_scope(const AppContext& context, const char* plugin) {
  auto it = context.plugin_scopes.find(plugin);
  return it == context.plugin_scopes.end() ? std::vector<std::string>{} : it->second;
}

// For "url" and "open_url" the text reads: invalid args `url` for command `open_url`: command
// open_url missing required key url.
CommandAnswer missing_arg(std::string_view key, std::string_view command) {
  return plugin_error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                      "`: command " + std::string(command) + " missing required key " + std::string(key));
}

class OpenerPlugin final : public Plugin {
 public:
  OpenerPlugin(std::shared_ptr<SystemEffects> effects, std::vector<std::string> url_scope)
      : effects_(std::move(effects)), url_scope_(std::move(url_scope)) {}

  std::string_view name() const override { return "opener"; }

  // Replaces the whole list, so patterns from an earlier context do not linger.
  void configure(const AppContext& context) override { url_scope_ = context_scope(context, "opener"); }

  bool invoke(std::string_view command, const Json& args, const Caller&, Responder respond) override {
    if (command == "open_url") {
      auto url = string_arg(args, "url");
      if (!url) {
        respond(missing_arg("url", command));
      } else if (!url_in_scope(*url, url_scope_)) {
        respond(plugin_error("Not allowed to open url " + *url));
      } else if (auto opened = effects_->open_url(*url); !opened) {
        respond(plugin_error(opened.error()));
      } else {
        respond(plugin_ok(nullptr));
      }
      return true;
    }
    if (command == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      // "path" and "paths" may come together; the single one goes first. Items that are not
      // strings are skipped, so a list holding nothing else ends in the missing-key answer below.
      if (auto one = string_arg(args, "path")) paths.push_back(*one);
      if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
        for (const auto& item : args["paths"]) {
          if (item.is_string()) paths.push_back(item.get<std::string>());
        }
      }
      if (paths.empty()) {
        respond(missing_arg("paths", command));
        return true;
      }
      // All paths are checked before the first is shown, so one bad entry means that no file
      // manager window opens. The error_code overload makes a path that cannot be examined count
      // as not existing instead of throwing.
      for (const auto& path : paths) {
        std::error_code ec;
        if (!fs::path(path).is_absolute() || !fs::exists(path, ec)) {
          respond(plugin_error("path does not exist: " + path));
          return true;
        }
      }
      for (const auto& path : paths) {
        // The first failure ends the loop and becomes the answer; paths before it have already
        // been shown.
        if (auto shown = effects_->reveal_item(path); !shown) {
          respond(plugin_error(shown.error()));
          return true;
        }
      }
      respond(plugin_ok(nullptr));
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<SystemEffects> effects_;
  std::vector<std::string> url_scope_;
};

class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::shared_ptr<SystemEffects> effects) : effects_(std::move(effects)) {}

  std::string_view name() const override { return "notification"; }

  bool invoke(std::string_view command, const Json& args, const Caller&, Responder respond) override {
    // The desktop needs no permission for notifications.
    if (command == "is_permission_granted") {
      respond(plugin_ok(true));
    } else if (command == "request_permission" || command == "permission_state") {
      respond(plugin_ok("granted"));
    } else if (command == "notify" || command == "show") {
      // Accepts the fields nested or flat: {"options": {"title": "A"}} and {"title": "A"} give the
      // same notification. The body is optional and defaults to empty text, the title is not.
      const Json options = args.is_object() && args.contains("options") ? args["options"] : args;
      auto title = string_arg(options, "title");
      if (!title) {
        respond(missing_arg("title", command));
        return true;
      }
      const std::string body = string_arg(options, "body").value_or("");
      if (auto sent = effects_->notify(*title, body); !sent) {
        respond(plugin_error(sent.error()));
      } else {
        respond(plugin_ok(nullptr));
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<SystemEffects> effects_;
};

// Opens links and runs declared side programs to their end. It keeps no table of children, so the
// commands that address a running child have nothing to find.
class ShellPlugin final : public Plugin {
 public:
  ShellPlugin(std::shared_ptr<SystemEffects> effects, ShellScope scope)
      : effects_(std::move(effects)), scope_(std::move(scope)) {}

  std::string_view name() const override { return "shell"; }

  void configure(const AppContext& context) override;

  bool invoke(std::string_view command, const Json& args, const Caller&, Responder respond) override {
    if (command == "open") {
      respond(open(args));
    } else if (command == "execute" || command == "spawn") {
      respond(execute(command, args));
    } else if (command == "kill" || command == "stdin_write") {
      // Only an admitted spawn could have made a child, and none is ever made.
      const Json pid = args.is_object() && args.contains("pid") ? args["pid"] : Json(nullptr);
      respond(plugin_error("no child process with id " + pid.dump()));
    } else {
      return false;
    }
    return true;
  }

 private:
  CommandAnswer open(const Json& args) const {
    // Once this has found a string, `args` is known to be an object. The lookups by key below
    // still test contains() first, because operator[] on a const Json must not be given an absent
    // key.
    auto path = string_arg(args, "path");
    if (!path) return missing_arg("path", "open");
    // The system's handler only: naming another program to open it with is not admitted.
    if (args.contains("with") && !args["with"].is_null()) return plugin_error("Not allowed to open " + *path + " with another program");
    if (!url_in_scope(*path, scope_.url_scope)) return plugin_error("Not allowed to open path " + *path);
    if (auto opened = effects_->open_url(*path); !opened) return plugin_error(opened.error());
    return plugin_ok(nullptr);
  }

  // Runs a side program and answers with its exit code and output. The page gives a scope entry's
  // name, not a file path; the entry then supplies the file. The call blocks until the program's
  // result is there.
  CommandAnswer execute(std::string_view command, const Json& args) const {
    auto program = string_arg(args, "program");
    if (!program) return missing_arg("program", command);
    // Brings the accepted forms to one list: absent or null gives no arguments, "-v" gives one,
    // and ["-t", "-d"] gives two. A single item that is not a string refuses the whole call, since
    // dropping it would change the command line that the scope compares.
    std::vector<std::string> given;
    if (args.contains("args") && !args["args"].is_null()) {
      if (args["args"].is_string()) {
        given.push_back(args["args"].get<std::string>());
      } else if (args["args"].is_array()) {
        for (const auto& item : args["args"]) {
          if (!item.is_string()) return plugin_error("invalid args `args` for command `" + std::string(command) + "`: expected strings");
          given.push_back(item.get<std::string>());
        }
      } else {
        return plugin_error("invalid args `args` for command `" + std::string(command) + "`: expected strings");
      }
    }
    // Points into scope_.commands, so the scope must not change while it is in use. Several
    // entries may share a name with different argument lists; the loop looks at all of them, and
    // the last that fits is used.
    const ShellCommandScope* admitted = nullptr;
    for (const auto& entry : scope_.commands) {
      if (entry.name != *program) continue;
      const std::string file = fs::path(entry.program).filename().string();
      // An entry alone is not enough: its file name must also be among the side programs the
      // bundle declares. Only the last path component counts, so "binaries/mihomo" is looked up as
      // "mihomo".
      const bool side = std::find(scope_.side_programs.begin(), scope_.side_programs.end(), file) !=
                        scope_.side_programs.end();
      // Without any_args the lists must agree in number, order and text: an entry with ["-v"]
      // admits neither [] nor ["-v", "-d"].
      if (side && (entry.any_args || entry.args == given)) admitted = &entry;
    }
    // An unknown name, an undeclared program and arguments that do not fit all give this one text.
    // The test stands before the one for spawn, so a program outside the scope gets the scope's
    // refusal for either command.
    if (admitted == nullptr) return plugin_error(shell_program_refused_text(*program));
    // A program that streams its output back as events has nobody here to deliver them to.
    if (command == "spawn") return plugin_error("spawn is not available; use execute");
    // Folders in the entry's program are dropped and the file is taken from side_program_dir: with
    // "/opt/app", "binaries/mihomo" runs "/opt/app/mihomo".
    const auto run = platform::run_program((scope_.side_program_dir / fs::path(admitted->program).filename()).string(), given);
    if (!run) return plugin_error("failed to run " + admitted->program + ": " + run.error().message());
    // A program that ran and ended with, say, code 1 is still a successful answer; the page must
    // look at "code". A negative exit code is passed on as null.
    return plugin_ok({{"code", run->exit_code < 0 ? Json(nullptr) : Json(run->exit_code)},
                      {"signal", nullptr},
                      {"stdout", run->output},
                      {"stderr", run->error_output}});
  }

  std::shared_ptr<SystemEffects> effects_;
  ShellScope scope_;
};

// "en_US.UTF-8" -> "en-US"; nothing for the C locale or none.
Json locale_tag() {
  // The first variable that is set and not empty decides, even when it yields no tag: LC_ALL=C
  // gives null although LANG may hold en_US.UTF-8.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string tag(value);
    // Cuts the encoding or modifier, whichever comes first: "de_DE@euro" becomes "de_DE", and
    // "C.UTF-8" becomes "C", which the next test turns into null. Without either mark the whole
    // text is kept.
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") return nullptr;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
  }
  return nullptr;
}

class OsPlugin final : public Plugin {
 public:
  explicit OsPlugin(platform::OsFacts facts) : facts_(std::move(facts)) {}

  std::string_view name() const override { return "os"; }

  bool invoke(std::string_view command, const Json&, const Caller&, Responder respond) override {
    // The command's name is itself the field's name, so a new fact needs only a row here. The rows
    // hold pointers to avoid copying the strings on each call; they point into facts_, which
    // outlives the table.
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"eol", &facts_.eol},         {"os_type", &facts_.os_type}, {"platform", &facts_.platform},
        {"family", &facts_.family},   {"version", &facts_.version}, {"arch", &facts_.arch},
        {"exe_extension", &facts_.exe_extension},
    };
    for (const auto& [field, value] : fields) {
      if (command == field) {
        respond(plugin_ok(*value));
        return true;
      }
    }
    if (command == "hostname") {
      respond(plugin_ok(platform::host_name()));
    } else if (command == "locale") {
      respond(plugin_ok(locale_tag()));
    } else {
      return false;
    }
    return true;
  }

 private:
  platform::OsFacts facts_;
};

// Knows the share commands only to refuse them, so a page gets a readable error instead of an
// unknown command.
class SharePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "share"; }

  bool invoke(std::string_view command, const Json&, const Caller&, Responder respond) override {
    if (command != "share_file" && command != "get_shared_files" && command != "get_shared_files_path") return false;
    respond(plugin_error(std::string(share_unavailable_text)));
    return true;
  }
};

void ShellPlugin::configure(const AppContext& context) {
  // Links as far as the opener may open them; programs only among the declared side programs.
  scope_.url_scope = context_scope(context, "opener");
  scope_.commands = context.shell_commands;
  // Emptied first, because configure() may run more than once and the loop below only appends.
  scope_.side_programs.clear();
  for (const auto& binary : context.bundle.external_binaries) {
    scope_.side_programs.push_back(fs::path(binary).filename().string());
  }
  // Shipped beside the program itself.
  if (scope_.side_program_dir.empty()) {
    // A folder set earlier, by the constructor's scope or a previous configure(), is kept. If the
    // program's own path cannot be found, the folder stays empty.
    if (auto self = platform::current_executable_path()) scope_.side_program_dir = self->parent_path();
  }
}

// The file clock's epoch need not be 1970, so its count cannot be used directly; to_sys converts
// it first. Fractions of a millisecond are dropped: 1.9996 s after the epoch gives 1999.
std::int64_t unix_millis(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// With `follow` the type fields describe the file a link leads to, so isSymlink is false; without
// it they describe the link itself, which is then neither file nor directory and has size 0.
Json file_info(const fs::path& path, bool follow) {
  std::error_code ec;
  const auto status = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
  Json info = Json::object();
  info["isFile"] = fs::is_regular_file(status);
  info["isDirectory"] = fs::is_directory(status);
  info["isSymlink"] = fs::is_symlink(status);
  info["size"] = fs::is_regular_file(status) ? static_cast<std::uint64_t>(fs::file_size(path, ec)) : 0;
  // A successful call clears `ec`, so the test on the next line speaks of this call alone and not
  // of an earlier one.
  const auto modified = fs::last_write_time(path, ec);
  info["mtime"] = ec ? Json(nullptr) : Json(unix_millis(modified));
  // Looks at the owner's write bit only: mode 0444 is read-only, 0644 is not. Whether the current
  // user may write is not asked.
  info["readonly"] = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
  return info;
}

// File access for the pages. A path reaches the file system only through scoped(), which needs
// both the patterns in scope_ and the variables those patterns name. configure() renews the
// patterns; the variables stay as constructed.
class FsPlugin final : public Plugin {
 public:
  FsPlugin(std::vector<std::string> scope, std::map<std::string, fs::path> variables)
      : scope_(std::move(scope)), variables_(std::move(variables)) {}

  std::string_view name() const override { return "fs"; }

  void configure(const AppContext& context) override { scope_ = context_scope(context, "fs"); }

  bool invoke(std::string_view command, const Json& args, const Caller&, Responder respond) override {
    // Has to agree with run(): a command added here without a branch there would fall through to
    // its last step, which truncates the file.
    static const std::vector<std::string_view> known = {"exists", "stat", "lstat", "read_dir", "read_file",
                                                        "read_text_file", "write_file", "write_text_file",
                                                        "mkdir", "remove", "rename", "copy_file", "truncate"};
    if (std::find(known.begin(), known.end(), command) == known.end()) return false;
    respond(run(command, args));
    return true;
  }

 private:
  // The path argument `key`, admitted by the scope; the refusal otherwise.
  std::expected<fs::path, CommandAnswer> scoped(const Json& args, const char* key, std::string_view command) const {
    auto text = string_arg(args, key);
    if (!text) return std::unexpected(missing_arg(key, command));
    if (!path_in_scope(*text, scope_, variables_)) return std::unexpected(plugin_error("forbidden path: " + *text));
    return fs::path(*text);
  }

  CommandAnswer run(std::string_view command, const Json& args) const {
    // The two commands with a source and a target name their source differently; the target's key
    // is looked up in their own branch.
    const char* path_key = command == "rename" ? "oldPath" : command == "copy_file" ? "fromPath" : "path";
    // Stands before every command, so no branch sees a path outside the scope. It also proves that
    // `args` is an object, which args.value() further down needs in order not to throw.
    auto path = scoped(args, path_key, command);
    if (!path) return path.error();
    std::error_code ec;

    if (command == "exists") return plugin_ok(fs::exists(*path, ec));
    if (command == "stat" || command == "lstat") {
      // Asks about the link itself, so a link whose target is gone still counts as present and
      // lstat can describe it.
      if (!fs::exists(fs::symlink_status(*path, ec))) return plugin_error("failed to get metadata of path: " + path->string());
      return plugin_ok(file_info(*path, command == "stat"));
    }
    if (command == "read_dir") {
      Json entries = Json::array();
      // A folder that cannot be opened gives an iterator already at its end: the loop is skipped
      // and `ec` still holds the reason. The listing covers one level, without "." and "..", in no
      // particular order.
      for (const auto& entry : fs::directory_iterator(*path, ec)) {
        entries.push_back({{"name", entry.path().filename().string()},
                           {"isDirectory", entry.is_directory(ec)},
                           {"isFile", entry.is_regular_file(ec)},
                           {"isSymlink", entry.is_symlink(ec)}});
      }
      if (ec) return plugin_error("failed to read directory at path: " + path->string() + " with error: " + ec.message());
      return plugin_ok(entries);
    }
    if (command == "read_file" || command == "read_text_file") {
      // The size is asked before anything is loaded, so an oversized file costs no memory. A file
      // of exactly fs_read_limit bytes is still read.
      const auto size = fs::file_size(*path, ec);
      if (ec) return plugin_error("failed to open file at path: " + path->string() + " with error: " + ec.message());
      if (size > fs_read_limit) return plugin_error("file is too large to read: " + path->string());
      std::ifstream in(*path, std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      // Catches a file that could not be opened. An empty file passes: copying no characters sets
      // the fail bit on `data`, not on `in`.
      if (!in && !in.eof()) return plugin_error("failed to read file at path: " + path->string());
      const std::string bytes = data.str();
      if (command == "read_text_file") return plugin_ok(bytes);
      Json array = Json::array();
      // Through unsigned char, so the byte 0xFF becomes 255 and not -1. "Hi" is answered as [72,
      // 105].
      for (const unsigned char b : bytes) array.push_back(b);
      return plugin_ok(array);
    }
    if (command == "write_file" || command == "write_text_file") {
      std::string bytes;
      // A string is written as it stands by both commands; an array of byte values is taken by
      // write_file only. The bytes are complete before the file is opened, so refused data leaves
      // the old content untouched.
      const Json data = args.value("data", Json(nullptr));
      if (data.is_string()) {
        bytes = data.get<std::string>();
      } else if (data.is_array() && command == "write_file") {
        for (const auto& b : data) {
          // 0 and 255 are accepted, while -1, 256 and 3.0 are refused; without the range test the
          // cast below would silently wrap 256 to 0.
          if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
            return plugin_error("invalid args `data` for command `write_file`: expected bytes");
          }
          bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
        }
      } else {
        return missing_arg("data", command);
      }
      // Creates a missing file but no missing folder. Unless "append" is set, the old content is
      // gone as soon as the stream opens.
      std::ofstream out(*path, std::ios::binary | (bool_option(args, "append") ? std::ios::app : std::ios::trunc));
      out << bytes;
      // Closing flushes the buffer, so an error such as a full disk shows in the test that
      // follows.
      out.close();
      if (!out) return plugin_error("failed to write file at path: " + path->string());
      return plugin_ok(nullptr);
    }
    if (command == "mkdir") {
      // Without "recursive" a missing parent folder is an error. A folder that is already there is
      // none in either case.
      if (bool_option(args, "recursive")) {
        fs::create_directories(*path, ec);
      } else {
        fs::create_directory(*path, ec);
      }
      if (ec) return plugin_error("failed to create directory at path: " + path->string() + " with error: " + ec.message());
      return plugin_ok(nullptr);
    }
    if (command == "remove") {
      // Without "recursive" a folder that still has entries is refused. A path that does not exist
      // counts as removed, and a link is removed without touching its target.
      if (bool_option(args, "recursive")) {
        fs::remove_all(*path, ec);
      } else {
        fs::remove(*path, ec);
      }
      if (ec) return plugin_error("failed to remove path: " + path->string() + " with error: " + ec.message());
      return plugin_ok(nullptr);
    }
    if (command == "rename" || command == "copy_file") {
      // The target must pass the scope as well, or a file could be moved or copied out of the
      // admitted folders. This happens before either file is touched.
      auto target = scoped(args, command == "rename" ? "newPath" : "toPath", command);
      if (!target) return target.error();
      if (command == "rename") {
        // Like the copy below, this replaces a file that already stands at the target.
        fs::rename(*path, *target, ec);
      } else {
        fs::copy_file(*path, *target, fs::copy_options::overwrite_existing, ec);
      }
      if (ec) return plugin_error("failed to " + std::string(command) + " " + path->string() + ": " + ec.message());
      return plugin_ok(nullptr);
    }
    // truncate
    const auto len = args.is_object() && args.contains("len") && args["len"].is_number_integer() &&
                           args["len"].get<std::int64_t>() >= 0
                       ? static_cast<std::uintmax_t>(args["len"].get<std::int64_t>())
                       : 0;
    // Without "len" the file is emptied. A length beyond the present size makes the file grow,
    // with zero bytes in the new part.
    fs::resize_file(*path, len, ec);
    if (ec) return plugin_error("failed to truncate file at path: " + path->string() + " with error: " + ec.message());
    return plugin_ok(nullptr);
  }

  std::vector<std::string> scope_;
  std::map<std::string, fs::path> variables_;
};

}  // namespace

std::shared_ptr<Plugin> make_opener_plugin(std::shared_ptr<SystemEffects> effects, std::vector<std::string> url_scope) {
  return std::make_shared<OpenerPlugin>(std::move(effects), std::move(url_scope));
}

std::shared_ptr<Plugin> make_notification_plugin(std::shared_ptr<SystemEffects> effects) {
  return std::make_shared<NotificationPlugin>(std::move(effects));
}

std::shared_ptr<Plugin> make_shell_plugin(std::shared_ptr<SystemEffects> effects, ShellScope scope) {
  return std::make_shared<ShellPlugin>(std::move(effects), std::move(scope));
}

std::string shell_program_refused_text(std::string_view name) {
  return "program not allowed on the configured shell scope: " + std::string(name);
}

std::shared_ptr<Plugin> make_os_plugin(platform::OsFacts facts) { return std::make_shared<OsPlugin>(std::move(facts)); }

std::shared_ptr<Plugin> make_share_plugin() { return std::make_shared<SharePlugin>(); }

std::shared_ptr<Plugin> make_fs_plugin(std::vector<std::string> path_scope, std::map<std::string, fs::path> variables) {
  return std::make_shared<FsPlugin>(std::move(path_scope), std::move(variables));
}

// The plugins that act outside the program share one effects object. The opener and file-system
// plugins start with no patterns and so admit nothing until configure() has given them some.
void register_app_plugins(PluginRegistry& registry, AppPlugins plugins) {
  registry.add(make_opener_plugin(plugins.effects, {}));
  registry.add(make_notification_plugin(plugins.effects));
  registry.add(make_shell_plugin(plugins.effects));
  registry.add(make_os_plugin());
  registry.add(make_share_plugin());
  registry.add(make_fs_plugin({}, std::move(plugins.fs_variables)));
  registry.add(std::move(plugins.vpn));
}

}  // namespace pelio
