/*
 * Reads YAML text with libyaml and flattens its top-level mapping into a list of entries.
 * read_top_level accepts exactly one document whose root is a mapping, then copies each pair in
 * order. Repeated keys stay as separate entries, so count can exceed one and value gives the
 * first. Nested values are not walked; a placeholder stands for them. Problems come back as text,
 * and the two wrapper structs release libyaml's memory on every return.
 */
#include "kit/yaml_reader.h"

#include <yaml.h>

#include <algorithm>

namespace pelio::test {
namespace {

std::string text_of(const yaml_node_t& node) {
  // Built from the stored length, so a null character inside the scalar does not cut it short.
  return std::string(reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length);
}

struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
};

struct Document {
  yaml_document_t document{};
  bool loaded = false;
  ~Document() {
    // Set only after a successful load, so a document that failed to load is not deleted here.
    if (loaded) yaml_document_delete(&document);
  }
};

std::string problem(const yaml_parser_t& parser) {
  return std::string(parser.problem ? parser.problem : "invalid YAML") + " at line " +
         std::to_string(parser.problem_mark.line + 1);
}

}  // namespace

std::size_t TopLevel::count(std::string_view key) const {
  return static_cast<std::size_t>(std::ranges::count_if(entries, [&](const TopLevelEntry& e) { return e.key == key; }));
}

std::optional<std::string> TopLevel::value(std::string_view key) const {
  const auto it = std::ranges::find_if(entries, [&](const TopLevelEntry& e) { return e.key == key; });
  if (it == entries.end()) return std::nullopt;
  return it->value;
}

bool TopLevel::has_merge() const {
  return std::ranges::any_of(entries, [](const TopLevelEntry& e) { return e.merge; });
}

std::expected<TopLevel, std::string> read_top_level(std::string_view text) {
  Parser p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Document first;
  if (!yaml_parser_load(&p.parser, &first.document)) return std::unexpected(problem(p.parser));
  first.loaded = true;
  const yaml_node_t* root = yaml_document_get_root_node(&first.document);
  // A successful load without a root means the stream ended, as with empty text.
  if (root == nullptr) return std::unexpected(std::string("no document"));
  Document second;
  // A second load is the way to see what follows: at the end of the stream it succeeds with no
  // root, while malformed text after the first document is reported as an error.
  if (!yaml_parser_load(&p.parser, &second.document)) return std::unexpected(problem(p.parser));
  second.loaded = true;
  if (yaml_document_get_root_node(&second.document) != nullptr) return std::unexpected(std::string("a second document"));
  if (root->type != YAML_MAPPING_NODE) return std::unexpected(std::string("the document is no mapping"));

  TopLevel top;
  for (const yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
    // Pairs hold node numbers, not pointers, so both sides are looked up in the document that owns
    // them.
    const yaml_node_t* key = yaml_document_get_node(&first.document, pair->key);
    const yaml_node_t* value = yaml_document_get_node(&first.document, pair->value);
    TopLevelEntry entry;
    if (key->type == YAML_SCALAR_NODE) {
      entry.key = text_of(*key);
      const std::string tag = key->tag ? reinterpret_cast<const char*>(key->tag) : "";
      // libyaml gives an untagged << the plain string tag, so the style decides: an unquoted << is
      // a merge, a quoted one is an ordinary key unless it carries the merge tag.
      entry.merge = entry.key == "<<" && (tag == "tag:yaml.org,2002:merge" ||
                                          (key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE && tag == YAML_STR_TAG));
    }
    // An alias has already been resolved to its anchored node by the load, so it shows that node's
    // text or placeholder.
    entry.value = value->type == YAML_SCALAR_NODE    ? text_of(*value)
                  : value->type == YAML_MAPPING_NODE ? "<mapping>"
                                                     : "<sequence>";
    top.entries.push_back(std::move(entry));
  }
  return top;
}

}  // namespace pelio::test
