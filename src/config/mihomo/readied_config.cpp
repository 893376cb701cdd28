#include "config/mihomo/readied_config.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "config/mihomo/config_files.h"
#include "utils/log.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using yaml::Node;

constexpr std::string_view log_target = "pelio_lib::config::readied";

// Controllers the core opens beside `external-controller`: the client talks to none of them, and
// none is its to open on another address or without the secret.
constexpr std::string_view other_controllers[] = {"external-controller-tls", "external-controller-unix",
                                                  "external-controller-pipe"};

bool is_readied_key(std::string_view key) { return std::ranges::find(readied_config_keys, key) != std::end(readied_config_keys); }

// A key the core's reader takes as a merge: a plain `<<` without a tag of its own, or one tagged
// as a merge. A quoted "<<" is a text like any other.
bool is_merge_key(const Node& key) {
  if (!key.is_scalar() || key.text() != "<<") return false;
  if (key.tag() == "tag:yaml.org,2002:merge") return true;
  return key.style() == yaml::ScalarStyle::Plain && (key.tag().empty() || key.tag() == "!");
}

// The readied key a line of the writer's text begins, with the line feed after it: none for any
// other line. The writer begins a line at the start of the text only with an entry of the
// top-level mapping (a key, `- ` items of a list under a key, `? `/`: ` of a complex key);
// everything inside a value is indented, and the writer breaks lines with LF alone. A readied
// key written plain is its own text followed by ":".
std::optional<std::string_view> readied_key_of(std::string_view line) {
  for (const std::string_view key : readied_config_keys) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':' &&
        (line.size() == key.size() + 1 || line[key.size() + 1] == ' ')) {
      return key;
    }
  }
  return std::nullopt;
}

// Whether a line of the writer's text begins an entry of the top level: not a continuation of a
// value (indented, or empty inside a block scalar), not an item of a list or the value of a
// complex key, and not a document marker.
bool begins_entry(std::string_view line) {
  if (line.empty() || line.front() == ' ') return false;
  for (const std::string_view mark : {"-", ":", "..."}) {
    if (line == mark || (line.starts_with(mark) && line.size() > mark.size() && line[mark.size()] == ' ')) return false;
  }
  return true;
}

// Where each readied key of the writer's text stands, when each is on a line of its own.
std::vector<ReadiedLine> find_readied_lines(std::string_view text) {
  std::vector<ReadiedLine> lines;
  std::size_t at = 0;
  bool in_readied = false;  // the line before began a readied key: this one must begin an entry
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) return {};  // the writer ends every line
    const std::string_view line = text.substr(at, feed - at);
    if (in_readied && !begins_entry(line)) return {};
    in_readied = false;
    if (const auto key = readied_key_of(line)) {
      if (std::ranges::any_of(lines, [&](const ReadiedLine& known) { return known.key == *key; })) return {};
      lines.push_back(ReadiedLine{std::string(*key), at, feed + 1});
      in_readied = true;
    }
    at = feed + 1;
  }
  return lines;
}

// Everything of `text` but `lines`, in order.
std::vector<std::string_view> rest_parts(std::string_view text, const std::vector<ReadiedLine>& lines) {
  std::vector<ReadiedLine> sorted = lines;
  std::ranges::sort(sorted, {}, &ReadiedLine::begin);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (const ReadiedLine& line : sorted) {
    parts.push_back(text.substr(at, line.begin - at));
    at = line.end;
  }
  parts.push_back(text.substr(at));
  return parts;
}

struct Noted {
  std::size_t size = 0;
  std::vector<ReadiedLine> lines;
  std::vector<std::string> line_texts;
  Sha256 rest_digest{};
};

// The files written in this process, by path. A handful at most (runtime.yaml, the subscription,
// the default configuration); a few more paths than that only come from tests.
class NotedFiles {
 public:
  void note(const fs::path& path, std::optional<Noted> noted) {
    const std::string key = path.lexically_normal().string();
    std::lock_guard lock(mutex_);
    files_.erase(key);
    if (!noted) return;
    if (files_.size() >= kMostFiles) files_.erase(files_.begin());
    files_.emplace(key, std::move(*noted));
  }
  std::optional<Noted> find(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path.lexically_normal().string());
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kMostFiles = 8;
  mutable std::mutex mutex_;
  std::map<std::string, Noted> files_;
};

NotedFiles& noted_files() {
  static NotedFiles* files = new NotedFiles;  // never freed: a start may run while statics go
  return *files;
}

}  // namespace

TextResult<void> fold_top_level_merges(Node& map) {
  if (!map.is_mapping()) return {};
  std::vector<Node> merged;
  auto& entries = map.entries();
  for (auto it = entries.begin(); it != entries.end();) {
    if (!is_merge_key(it->first)) {
      ++it;
      continue;
    }
    merged.push_back(std::move(it->second));
    it = entries.erase(it);
  }
  if (merged.empty()) return {};
  std::vector<Node> sources;
  for (Node& value : merged) {
    if (value.is_mapping()) {
      sources.push_back(std::move(value));
    } else if (value.is_sequence() && std::ranges::all_of(value.items(), [](const Node& item) { return item.is_mapping(); })) {
      for (Node& item : value.items()) sources.push_back(std::move(item));
    } else {
      return std::unexpected(std::string("the configuration's merge key (<<) takes a mapping or a list of mappings"));
    }
  }
  // A set, not a lookup per key: both mappings may be large.
  std::unordered_set<std::string> present;
  for (const auto& entry : entries) {
    if (entry.first.is_scalar()) present.insert(entry.first.text());
  }
  for (Node& source : sources) {
    if (auto folded = fold_top_level_merges(source); !folded) return folded;
    for (auto& [key, value] : source.entries()) {
      if (key.is_scalar() && !present.insert(key.text()).second) continue;
      entries.emplace_back(std::move(key), std::move(value));
    }
  }
  return {};
}

TextResult<Node> ready_top_level(std::optional<Node> document) {
  if (!document || !document->is_mapping()) return std::unexpected(std::string("the configuration holds no mapping of settings"));
  Node root = std::move(*document);
  if (auto folded = fold_top_level_merges(root); !folded) return std::unexpected(std::move(folded.error()));
  root.set_flow(false);
  for (auto& [key, value] : root.entries()) {
    // Quoted, tagged or written `? key`: the same key to the core, and plain from here on.
    if (key.is_scalar() && is_readied_key(key.text())) key = Node::string(key.text());
  }
  for (const std::string_view key : other_controllers) {
    if (!root.shift_remove(key)) continue;
    log_warn(log_target, "Removed " + std::string(key) +
                             " of the configuration: the core answers only on its controller at 127.0.0.1, "
                             "with the client's secret");
  }
  return root;
}

TextResult<CoreConfigText> core_config_text(const Node& root) {
  auto text = yaml::emit(root);
  if (!text) return std::unexpected(std::move(text.error()));
  CoreConfigText written;
  written.text = std::move(*text);
  written.lines = find_readied_lines(written.text);
  // The start relies on finding the secret and the controller where it writes them.
  const auto has = [&](std::string_view key) {
    return std::ranges::any_of(written.lines, [&](const ReadiedLine& line) { return line.key == key; });
  };
  std::size_t readied = 0;
  for (const std::string_view key : readied_config_keys) readied += root.find(key) != nullptr ? 1 : 0;
  if (written.lines.size() != readied || !has("secret") || !has("external-controller")) written.lines.clear();
  return written;
}

void note_core_config(const fs::path& path, const CoreConfigText& written) {
  if (written.lines.empty()) {
    noted_files().note(path, std::nullopt);
    return;
  }
  const std::vector<std::string_view> parts = rest_parts(written.text, written.lines);
  const std::optional<Sha256> digest = written.rest_digest ? written.rest_digest : sha256(parts);
  if (!digest) {
    noted_files().note(path, std::nullopt);
    return;
  }
  Noted noted{written.text.size(), written.lines, {}, *digest};
  for (const ReadiedLine& line : written.lines) noted.line_texts.push_back(written.text.substr(line.begin, line.end - line.begin));
  noted_files().note(path, std::move(noted));
}

std::optional<NotedLines> noted_lines(const fs::path& path, std::string_view text) {
  const std::optional<Noted> noted = noted_files().find(path);
  if (!noted || text.size() != noted->size) return std::nullopt;
  std::string head;
  for (std::size_t i = 0; i < noted->lines.size(); ++i) {
    const ReadiedLine& line = noted->lines[i];
    if (text.substr(line.begin, line.end - line.begin) != noted->line_texts[i]) return std::nullopt;
    head += noted->line_texts[i];
  }
  const std::optional<Sha256> digest = sha256(rest_parts(text, noted->lines));
  if (!digest || *digest != noted->rest_digest) return std::nullopt;
  auto keys = yaml::parse(head, config_parse_options());
  if (!keys || !*keys || !(**keys).is_mapping()) return std::nullopt;
  return NotedLines{std::move(**keys), noted->lines, *digest};
}

TextResult<CoreConfigText> with_lines(std::string_view text, const NotedLines& noted, const Node& keys) {
  // Every key goes on its own line and every line gets its key.
  if (keys.entries().size() != noted.lines.size()) return std::unexpected(std::string("the readied keys and their lines differ"));
  std::map<std::size_t, std::pair<const ReadiedLine*, std::string>> renders;  // by where the line begins
  for (const auto& [key, value] : keys.entries()) {
    const auto line = std::ranges::find(noted.lines, key.text(), &ReadiedLine::key);
    if (!key.is_scalar() || line == noted.lines.end()) return std::unexpected(std::string("the readied keys and their lines differ"));
    Node one = Node::mapping();
    one.set(key.text(), value);
    auto rendered = yaml::emit(one);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (std::ranges::count(*rendered, '\n') != 1 || !rendered->ends_with('\n') ||
        readied_key_of(std::string_view(*rendered).substr(0, rendered->size() - 1)) != key.text()) {
      return std::unexpected(key.text() + " takes more than a line");
    }
    renders.emplace(line->begin, std::pair{&*line, std::move(*rendered)});
  }
  CoreConfigText written;
  written.text.reserve(text.size() + 64);
  std::size_t at = 0;
  for (auto& [begin, render] : renders) {
    written.text.append(text.substr(at, begin - at));
    written.lines.push_back(ReadiedLine{render.first->key, written.text.size(), written.text.size() + render.second.size()});
    written.text.append(render.second);
    at = render.first->end;
  }
  written.text.append(text.substr(at));
  written.rest_digest = noted.rest_digest;
  return written;
}

}  // namespace pelio
