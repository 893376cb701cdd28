/*
 * Decides whether a URL or a file path is admitted by a list of glob patterns; one match is
 * enough, and an empty list admits nothing. URLs are matched as plain text. Paths are first
 * resolved, then split at the pattern's variable folder, so that only the remainder goes through
 * the glob matcher.
 */
#include "shell/plugin_scopes.h"

#include <optional>

namespace pelio {
namespace {

// Matches the whole text by backtracking: a star tries each possible length and recurses on the
// rest. With sep set, "*" and "?" stay within one path segment.
bool glob_at(std::string_view p, std::string_view t, bool sep) {
  while (!p.empty()) {
    if (p.starts_with("**") && sep) {
      p.remove_prefix(2);
      // "**/" also matches nothing at all, so "a/**/b" admits "a/b".
      if (p.starts_with('/') && glob_at(p.substr(1), t, sep)) return true;
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(p, t.substr(i), sep)) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      p.remove_prefix(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(p, t.substr(i), sep)) return true;
        // The break comes after the attempt at the slash, so the rest of the pattern may match
        // from it, but the star cannot cross it: "*.txt" refuses "a/b.txt".
        if (i < t.size() && sep && t[i] == '/') break;
      }
      return false;
    }
    if (t.empty()) return false;
    if (p.front() == '?') {
      if (sep && t.front() == '/') return false;
    } else if (p.front() != t.front()) {
      return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

// Follows links and ".." as far as the path exists, so a file yet to be created can be checked
// too. On an error only the text is normalized.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return canonical.lexically_normal();
}

// A pattern's variable part, resolved, and the glob that follows it. The folder itself is
// compared literally, so characters such as "*" in a folder's name match only themselves.
struct ExpandedPattern {
  std::string base;
  std::string rest;
};

std::optional<ExpandedPattern> expand(const std::string& pattern,
                                      const std::map<std::string, std::filesystem::path>& variables) {
  if (!pattern.starts_with('$')) return ExpandedPattern{{}, pattern};
  const auto slash = pattern.find('/');
  auto it = variables.find(pattern.substr(0, slash));
  // A pattern with an unknown variable is dropped, not matched literally.
  if (it == variables.end()) return std::nullopt;
  std::string base = resolved(it->second).string();
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  return ExpandedPattern{base, slash == std::string::npos ? std::string() : pattern.substr(slash)};
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator) {
  return glob_at(pattern, text, literal_separator);
}

bool url_in_scope(std::string_view url, std::span<const std::string> patterns) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, url, false)) return true;
  }
  return false;
}

bool path_in_scope(const std::filesystem::path& path, std::span<const std::string> patterns,
                   const std::map<std::string, std::filesystem::path>& variables) {
  if (!path.is_absolute()) return false;
  std::string target = resolved(path).string();
  while (target.size() > 1 && target.ends_with('/')) target.pop_back();
  for (const auto& pattern : patterns) {
    const auto expanded = expand(pattern, variables);
    if (!expanded || !std::string_view(target).starts_with(expanded->base)) continue;
    if (glob_match(expanded->rest, std::string_view(target).substr(expanded->base.size()), true)) return true;
  }
  return false;
}

}  // namespace pelio
