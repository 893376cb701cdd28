#pragma once
// The configuration file a core is started with, as this client writes it, and the start's
// shortcut through it. Every start draws a fresh secret and may move ports, so it writes the
// readied keys (readied_config_keys) again; a subscription of 100,000 proxies takes seconds to
// parse and write again, while those few lines take nothing.
//
// The shortcut is taken only where it is proven right: the file's text is byte for byte the one
// this process last wrote to that path (noted with the place of each readied line and the
// SHA-256 of everything else), and in that text the writer itself found each readied key on a
// line of its own. Any other file is parsed whole: the subscription as the panel sent it, a file
// edited by hand, one written before the client started again. In such a file a line that
// merely looks like `secret: ...` proves nothing: it may go on a quoted value begun lines above,
// hide behind a byte-order mark or a line break other than LF, or the key may be quoted,
// explicit, tagged or merged in from elsewhere.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"
#include "utils/digest.h"
#include "utils/yaml.h"

namespace pelio {

// What the core is started with and the client relies on: whom its controller answers, where it
// listens, and where its proxy listens.
inline constexpr std::string_view readied_config_keys[] = {"secret", "external-controller", "mixed-port", "port"};

// Folds the merge keys (a plain `<<`) of a mapping into it as the core's reader merges them: its
// own keys stay, then each merged mapping adds the keys not there yet, the earlier ones of a list
// first (their own merge keys folded first). Error: "the configuration's merge key (<<) takes a
// mapping or a list of mappings".
TextResult<void> fold_top_level_merges(yaml::Node& root);

// Readies a parsed document's top level for writing: its merge keys folded in, so no key comes
// in behind the readied ones; the readied keys written plain, so each can have a line of its
// own; the root in block style; and the other controllers a core would open beside its own taken
// out, with a WARN each: `external-controller-tls` (on whatever address it names), `-unix` and
// `-pipe` (which ask for no secret at all). Errors: "the configuration holds no mapping of
// settings" (no document, or one that is no mapping), and that of the merge keys.
TextResult<yaml::Node> ready_top_level(std::optional<yaml::Node> document);

// A readied key's line in a text: [begin, end), its line feed included.
struct ReadiedLine {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct CoreConfigText {
  std::string text;
  // Each readied key of the text on its line; empty when some readied key is not on a line of
  // its own (a value over several lines): no start may take the text by its lines then.
  std::vector<ReadiedLine> lines;
  std::optional<Sha256> rest_digest;  // of everything but the lines, when already known
};

// The text of a readied document (ready_top_level) and where its readied lines are.
TextResult<CoreConfigText> core_config_text(const yaml::Node& root);

// Once `written` is in the file at `path`: its readied lines may be taken as they stand while
// the file holds exactly that text. Process-wide, thread-safe.
void note_core_config(const std::filesystem::path& path, const CoreConfigText& written);

// The readied lines of `text` when it is exactly the text last noted for `path`, and their keys
// parsed from those lines alone; none for any other text.
struct NotedLines {
  yaml::Node keys;
  std::vector<ReadiedLine> lines;
  Sha256 rest_digest{};
};
std::optional<NotedLines> noted_lines(const std::filesystem::path& path, std::string_view text);

// `text` (whose noted lines are `noted`) with each of those lines written anew from `keys`, a
// line each. Error when `keys` holds a key that has no line there, or a value that takes more
// than one line.
TextResult<CoreConfigText> with_lines(std::string_view text, const NotedLines& noted, const yaml::Node& keys);

}  // namespace pelio
