#include "yaml_tree.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <libfyaml.h>

namespace pelio::core_double {
namespace {

using json = nlohmann::ordered_json;

bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

json integer_value(std::string_view digits, int base, bool negative, const std::string& text) {
  errno = 0;
  const std::string d(digits);
  const unsigned long long magnitude = std::strtoull(d.c_str(), nullptr, base);
  if (errno == ERANGE) return text;
  if (negative) {
    if (magnitude > 9223372036854775808ULL) return text;
    return json(static_cast<long long>(0 - magnitude));
  }
  return json(magnitude);
}

// Types of plain scalars as the YAML core schema reads them.
json plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '-' || body.front() == '+') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.starts_with("0x") && all_digits(body.substr(2), 16)) return integer_value(body.substr(2), 16, negative, text);
  if (body.starts_with("0o") && all_digits(body.substr(2), 8)) return integer_value(body.substr(2), 8, negative, text);
  if (all_digits(body, 10)) return integer_value(body, 10, negative, text);
  // A float needs a digit and only float characters.
  bool has_digit = false;
  bool float_chars = true;
  for (const char c : body) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') {
      float_chars = false;
    }
  }
  if (has_digit && float_chars) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != nullptr && *end == '\0') return value;
  }
  return text;
}

json convert(fy_node* node) {
  if (node == nullptr) return nullptr;
  switch (fy_node_get_type(node)) {
    case FYNT_SCALAR: {
      std::size_t length = 0;
      const char* data = fy_node_get_scalar(node, &length);
      std::string text(data == nullptr ? "" : data, data == nullptr ? 0 : length);
      if (fy_node_get_style(node) == FYNS_PLAIN) return plain_scalar(text);
      return text;
    }
    case FYNT_SEQUENCE: {
      json list = json::array();
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) list.push_back(convert(item));
      return list;
    }
    case FYNT_MAPPING: {
      json map = json::object();
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        fy_node* key = fy_node_pair_key(pair);
        if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR) throw std::runtime_error("mapping key is not a scalar");
        std::size_t length = 0;
        const char* data = fy_node_get_scalar(key, &length);
        map[std::string(data == nullptr ? "" : data, data == nullptr ? 0 : length)] = convert(fy_node_pair_value(pair));
      }
      return map;
    }
  }
  return nullptr;
}

struct DocumentDeleter {
  void operator()(fy_document* document) const { fy_document_destroy(document); }
};

std::expected<json, std::string> to_tree(fy_document* raw, const std::string& what) {
  std::unique_ptr<fy_document, DocumentDeleter> document(raw);
  if (!document) return std::unexpected("cannot parse " + what + " as YAML");
  try {
    return convert(fy_document_root(document.get()));
  } catch (const std::exception& e) {
    return std::unexpected(what + ": " + e.what());
  }
}

// Not quiet: libfyaml prints its own diagnostic (with line and column) to standard error.
const fy_parse_cfg parse_config{nullptr, FYPCF_RESOLVE_DOCUMENT, nullptr, nullptr};

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read_yaml_file(const std::string& path) {
  return to_tree(fy_document_build_from_file(&parse_config, path.c_str()), path);
}

std::expected<nlohmann::ordered_json, std::string> read_yaml_text(const std::string& text) {
  return to_tree(fy_document_build_from_string(&parse_config, text.data(), text.size()), "the given payload");
}

}  // namespace pelio::core_double
