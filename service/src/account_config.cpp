#include "account_config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "utils/base64.h"
#include "utils/path_text.h"
#include "utils/yaml.h"

namespace pelio::helper {
namespace {

using yaml::Node;

constexpr int lowest_open_port = 1024;
constexpr int highest_port = 65535;

std::unexpected<std::string> refuse(const std::string& reason) {
  return std::unexpected("Configuration refused: " + reason);
}

// Shown in a reason: short, one line.
std::string shown(std::string_view text) {
  std::string out(text.substr(0, 80));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return text.size() > 80 ? out + "..." : out;
}

bool is_unset(const Node& value) {
  if (!value.is_scalar()) return false;
  if (value.is_empty_value()) return true;
  const auto& text = value.text();
  return value.is_plain() && (text == "~" || text == "null" || text == "Null" || text == "NULL");
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port's number when `text` is plain decimal digits; the core's reader takes other
// spellings too (hexadecimal, octal, floats, service names), which are refused rather than
// guessed at.
std::optional<int> decimal(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  return std::stoi(std::string(text));
}

TextResult<void> check_port_number(std::string_view name, int port) {
  if (port != 0 && port < lowest_open_port) {
    return refuse(std::string(name) + " uses port " + std::to_string(port) + ", below " +
                  std::to_string(lowest_open_port) + ", where only root may listen");
  }
  if (port > highest_port) return refuse(std::string(name) + " is not a port number: " + std::to_string(port));
  return {};
}

// A port given as a number of its own (`mixed-port: 7890`).
TextResult<void> check_port(std::string_view name, const Node& value) {
  if (is_unset(value)) return {};
  // A leading zero reads as octal or as a float, depending on the digits after it.
  const bool plain_number = value.is_plain() && (value.text() == "0" || !value.text().starts_with('0'));
  const auto port = plain_number ? decimal(value.text()) : std::nullopt;
  if (!port) return refuse(std::string(name) + " is not a port number: " + shown(value.is_scalar() ? value.text() : "(a list or map)"));
  return check_port_number(name, *port);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8: exactly four plain decimal parts.
  std::array<int, 4> parts{};
  std::size_t n = 0;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view text = host.substr(0, dot);
    const auto part = decimal(text);
    if (n == parts.size() || !part || *part > 255 || text.size() > 3) return false;
    parts[n++] = *part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return n == parts.size() && parts[0] == 127;
}

// A "host:port" the core listens on; with `loopback_only`, the host must be this machine's
// loopback.
TextResult<void> check_address(std::string_view name, const Node& value, bool loopback_only) {
  if (is_unset(value)) return {};
  if (!value.is_scalar()) return refuse(std::string(name) + " is not an address");
  const std::string_view text = value.text();
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse(std::string(name) + " is not host:port: " + shown(text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return refuse(std::string(name) + " is not host:port: " + shown(text));
    host = host.substr(1, host.size() - 2);
  }
  // An empty port asks the system for a free one.
  const auto port = port_text.empty() ? std::optional<int>(0) : decimal(port_text);
  if (!port) return refuse(std::string(name) + " is not host:port: " + shown(text));
  if (loopback_only && !is_loopback_host(host)) {
    return refuse(std::string(name) + " " + shown(text) + " is not on loopback (127.0.0.1 or ::1)");
  }
  return check_port_number(name, *port);
}

// The text the core's reader makes of a scalar: what YAML's !!binary holds is decoded, as the
// core decodes it, so "path: !!binary L2V0Yy9zaGFkb3c=" is /etc/shadow. nullopt for binary data
// that is not plain Base64 (the check does not guess at how the core would take it).
std::optional<std::string> text_of(const Node& scalar) {
  if (scalar.tag() != "tag:yaml.org,2002:binary") return scalar.text();
  std::string joined;
  for (const char c : scalar.text()) {
    if (c != '\n' && c != '\r' && c != ' ') joined.push_back(c);
  }
  auto decoded = base64_decode(joined);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Windows drops the dots and spaces a name ends with, so a name made of nothing else (".. ",
// ". .") may lead to the folder above; no real file is named so.
bool has_dot_name(const std::filesystem::path& path) {
  for (const auto& part : path) {
    const std::string name = path_to_utf8(part);
    if (name.empty() || name == "." || name == "..") continue;
    if (name.find_first_not_of(". ") == std::string::npos) return true;
  }
  return false;
}

// The DOS device a name stands for, as Windows reads it: in any folder, whatever extension or
// stream follows and with the spaces before that dropped ("nul .txt", "COM1:"), in either case,
// the name opens the device, not a file (the LocalSystem core would read a console or write to a
// port). No file can have such a name on Windows, so refusing it costs no real path anywhere.
std::optional<std::string> device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find_first_of(".:"));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return upper;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return std::nullopt;
  // A digit, or one of the superscripts that Windows reserves as well (in UTF-8).
  const std::string_view number = std::string_view(upper).substr(3);
  const bool digit = number.size() == 1 && number[0] >= '0' && number[0] <= '9';
  const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
  if (digit || superscript) return upper;
  return std::nullopt;
}

bool has_control_character(std::string_view name) {
  return std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The first device name among the path's names. A path through a name with a control character
// (a line break) reaches no file or folder on Windows, only the device its last name may stand
// for; so the names after such a one are looked at only when last. That keeps inline PEM, which
// is read as a path too, from being refused for a "/NUL/" inside its Base64.
std::optional<std::string> first_device_name(const std::filesystem::path& path) {
  bool reaches_folders = true;
  for (auto part = path.begin(); part != path.end(); ++part) {
    const std::string name = path_to_utf8(*part);
    const bool last = std::next(part) == path.end();
    if (reaches_folders || last) {
      if (auto device = device_name(name)) return device;
    }
    if (has_control_character(name)) reaches_folders = false;
  }
  return std::nullopt;
}

// A file or folder the core reads or writes: relative ones are taken from the working folder,
// and either kind must stay inside it.
TextResult<void> check_path(std::string_view name, const Node& value, const std::filesystem::path& folder,
                            const std::filesystem::path& base = {}) {
  if (is_unset(value)) return {};
  if (!value.is_scalar()) return refuse(std::string(name) + " is not a path");
  const auto text = text_of(value);
  if (!text) return refuse(std::string(name) + " is not a path: " + shown(value.text()));
  if (text->empty()) return {};
  const auto given = path_from_utf8(*text);
  if (has_dot_name(given)) return refuse(std::string(name) + " " + shown(*text) + " is outside the core's working folder");
  if (const auto device = first_device_name(given)) {
    return refuse(std::string(name) + " " + shown(*text) + " names the device " + shown(*device) + ", not a file");
  }
  const auto from = base.empty() ? folder : base;
  const auto full = (given.is_absolute() ? given : from / given).lexically_normal();
  const auto root = folder.lexically_normal();
  auto f = full.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // the trailing separator of a folder's name
    if (f == full.end() || *f != *r) {
      return refuse(std::string(name) + " " + shown(*text) + " is outside the core's working folder");
    }
  }
  return {};
}

// Certificates and keys are given inline or as a file, and the core reads the text as a file
// whenever it does not parse as what it should hold; so each is checked as a path, whatever it
// starts with. Inline PEM passes that as it stands: read as a path it is a relative name made of
// the armour lines and Base64 (no "..", no leading separator or drive), inside the folder, while
// "/home/u/-----BEGIN/../../../etc/shadow" is the path it looks like.
constexpr std::array<std::string_view, 5> file_fields = {"certificate", "private-key", "ca", "client-auth-cert",
                                                         "ech-key"};

bool is_file_field(std::string_view key) {
  for (const auto field : file_fields) {
    if (key == field) return true;
  }
  return false;
}

bool is_false(const Node& value) {
  if (is_unset(value)) return true;
  if (!value.is_scalar()) return false;
  constexpr std::array<std::string_view, 9> falses = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (const auto f : falses) {
    if (value.text() == f) return true;
  }
  return false;
}

// How a key is matched. The top level, dns, tls and ntp are read field by field under their exact
// names; listeners, providers and proxies (and every map inside them) go through the core's own
// decoder, which takes a key whose case differs and reads "_" as "-" ("PATH", "Private_Key").
enum class Keys : std::uint8_t { Exact, Folded };

// A key as the core's decoder compares it with its field names: Go's case folding, "_" read as "-"
// (no byte of a multi-byte character is a "_").
std::string folded(std::string_view key) {
  std::string out = go_case_folded(key);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Every entry of a mapping, with what "<<" merges into it, the way the core's reader sees them;
// the mapping's own entries first. Checking each of them is at least as strict as checking the
// one the core ends up with (the core takes an exact name before a folded one).
template <typename Visit>
TextResult<void> each_entry(const Node& mapping, Keys keys, const Visit& visit) {
  if (!mapping.is_mapping()) return {};
  for (const auto& [key, value] : mapping.entries()) {
    if (!key.is_scalar()) continue;
    if (key.text() == "<<") {
      if (value.is_mapping()) {
        if (auto merged = each_entry(value, keys, visit); !merged) return merged;
      } else if (value.is_sequence()) {
        for (const auto& item : value.items()) {
          if (auto merged = each_entry(item, keys, visit); !merged) return merged;
        }
      }
      continue;
    }
    const auto text = text_of(key);
    if (!text) return refuse("a key is not readable: " + shown(key.text()));
    if (auto checked = visit(keys == Keys::Folded ? folded(*text) : *text, value); !checked) return checked;
  }
  return {};
}

// The file-valued fields anywhere inside a listener or a proxy (its TLS, plugin and transport
// options are maps of their own). `skip_private_key`: a WireGuard proxy's own `private-key` is
// the key itself, in Base64 (which may start with "/"), never a file.
TextResult<void> check_files(const Node& node, const std::string& where, const std::filesystem::path& folder,
                             bool skip_private_key = false) {
  if (node.is_sequence()) {
    for (const auto& item : node.items()) {
      if (auto checked = check_files(item, where, folder); !checked) return checked;
    }
    return {};
  }
  return each_entry(node, Keys::Folded, [&](const std::string& key, const Node& value) -> TextResult<void> {
    if (is_file_field(key)) {
      if (skip_private_key && key == "private-key") return {};
      return check_path(where + " " + key, value, folder);
    }
    if (value.is_mapping() || value.is_sequence()) return check_files(value, where + " " + shown(key), folder);
    return {};
  });
}

// Whether every value of an exactly named key (merges included) is `text`: the core looks up a
// proxy's `type` under that name alone, and takes the mapping's own entry before a merged one.
bool only_value_is(const Node& mapping, std::string_view name, std::string_view text) {
  bool seen = false;
  bool others = false;
  (void)each_entry(mapping, Keys::Exact, [&](const std::string& key, const Node& value) -> TextResult<void> {
    if (key != name) return {};
    seen = true;
    if (!value.is_scalar() || text_of(value) != text) others = true;
    return {};
  });
  return seen && !others;
}

// A proxy's name, for the reason: the first one given.
std::string name_of(const Node& proxy) {
  std::string name;
  (void)each_entry(proxy, Keys::Exact, [&](const std::string& key, const Node& value) -> TextResult<void> {
    if (key == "name" && name.empty() && value.is_scalar()) name = value.text();
    return {};
  });
  return name;
}

TextResult<void> check_proxies(const Node& proxies, std::string_view where, const std::filesystem::path& folder) {
  if (!proxies.is_sequence()) return {};
  for (const auto& proxy : proxies.items()) {
    const bool wireguard = only_value_is(proxy, "type", "wireguard");
    if (auto checked = check_files(proxy, std::string(where) + " " + shown(name_of(proxy)), folder, wireguard); !checked) {
      return checked;
    }
  }
  return {};
}

TextResult<void> check_tls(const Node& tls, const std::filesystem::path& folder, std::string_view where) {
  return each_entry(tls, Keys::Exact, [&](const std::string& key, const Node& value) -> TextResult<void> {
    if (is_file_field(key)) return check_path(std::string(where) + key, value, folder);
    return {};
  });
}

TextResult<void> check_providers(const Node& providers, std::string_view kind, const std::filesystem::path& folder) {
  return each_entry(providers, Keys::Exact, [&](const std::string& name, const Node& provider) -> TextResult<void> {
    const std::string where = std::string(kind) + " " + shown(name);
    return each_entry(provider, Keys::Folded, [&](const std::string& key, const Node& value) -> TextResult<void> {
      if (key == "path") return check_path(where + " path", value, folder);
      // An inline provider's proxies are proxies like those of the file.
      if (key == "payload" && kind == "proxy-providers") return check_proxies(value, where + " payload", folder);
      return {};
    });
  });
}

TextResult<void> check_listeners(const Node& listeners, const std::filesystem::path& folder) {
  if (!listeners.is_sequence()) return {};
  for (const auto& listener : listeners.items()) {
    auto checked = each_entry(listener, Keys::Folded, [&](const std::string& key, const Node& value) -> TextResult<void> {
      if (key == "port") return check_port("listeners port", value);
      return {};
    });
    if (!checked) return checked;
    if (auto files = check_files(listener, "listeners", folder); !files) return files;
  }
  return {};
}

// A tunnel listens at its address: "network,address,target,proxy" or a map with `address`.
TextResult<void> check_tunnels(const Node& tunnels) {
  if (!tunnels.is_sequence()) return {};
  for (const auto& tunnel : tunnels.items()) {
    if (tunnel.is_scalar()) {
      const std::string_view text = tunnel.text();
      const std::size_t first = text.find(',');
      const std::size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
      if (second == std::string_view::npos) return refuse("tunnels entry is not readable: " + shown(text));
      const Node address = Node::string(std::string(text.substr(first + 1, second - first - 1)));
      if (auto checked = check_address("tunnels address", address, false); !checked) return checked;
      continue;
    }
    auto checked = each_entry(tunnel, Keys::Exact, [&](const std::string& key, const Node& value) -> TextResult<void> {
      if (key == "address") return check_address("tunnels address", value, false);
      return {};
    });
    if (!checked) return checked;
  }
  return {};
}

// Listeners of kinds the client never writes, each with its own way of naming an address.
constexpr std::array<std::string_view, 6> root_only_keys = {"tuic-server",   "ss-config",     "vmess-config",
                                                            "tcptun-config", "udptun-config", "shadowsocks-config"};

TextResult<void> check_top_level(const std::string& key, const Node& value, const std::filesystem::path& folder,
                                 std::optional<Node>& external_ui, std::optional<Node>& external_ui_name) {
  if (key == "port" || key == "socks-port" || key == "mixed-port" || key == "redir-port" || key == "tproxy-port") {
    return check_port(key, value);
  }
  if (key == "external-controller" || key == "external-controller-tls") return check_address(key, value, true);
  if (key == "external-controller-unix" || key == "external-controller-pipe") return check_path(key, value, folder);
  if (key == "external-ui") {
    external_ui = value;
    return check_path(key, value, folder);
  }
  if (key == "external-ui-name") {
    external_ui_name = value;
    return {};
  }
  if (key == "dns") {
    return each_entry(value, Keys::Exact, [&](const std::string& dns_key, const Node& dns_value) -> TextResult<void> {
      if (dns_key == "listen") return check_address("dns listen", dns_value, false);
      return {};
    });
  }
  if (key == "ntp") {
    return each_entry(value, Keys::Exact, [&](const std::string& ntp_key, const Node& ntp_value) -> TextResult<void> {
      if (ntp_key == "write-to-system" && !is_false(ntp_value)) return refuse("ntp write-to-system sets the system's clock");
      return {};
    });
  }
  if (key == "tls") return check_tls(value, folder, "tls ");
  if (key == "proxy-providers" || key == "rule-providers") return check_providers(value, key, folder);
  if (key == "proxies") return check_proxies(value, key, folder);
  if (key == "listeners") return check_listeners(value, folder);
  if (key == "tunnels") return check_tunnels(value);
  for (const auto root_only : root_only_keys) {
    if (key == root_only && !is_unset(value)) return refuse(key + " opens a listener only root may configure");
  }
  return {};
}

}  // namespace

TextResult<void> check_account_config(std::string_view config, const std::filesystem::path& working_folder) {
  const auto parsed = yaml::parse(config);
  if (!parsed) return refuse("not readable as YAML: " + parsed.error().text());
  if (!*parsed) return {};
  std::optional<Node> external_ui;
  std::optional<Node> external_ui_name;
  auto checked = each_entry(**parsed, Keys::Exact, [&](const std::string& key, const Node& value) {
    return check_top_level(key, value, working_folder, external_ui, external_ui_name);
  });
  if (!checked) return checked;
  // The interface's files are looked for in a folder of that name inside external-ui.
  if (external_ui_name && !is_unset(*external_ui_name)) {
    std::filesystem::path ui = working_folder;
    const auto ui_text = external_ui && external_ui->is_scalar() ? text_of(*external_ui) : std::nullopt;
    if (ui_text && !ui_text->empty()) {
      const auto given = path_from_utf8(*ui_text);
      ui = given.is_absolute() ? given : working_folder / given;
    }
    return check_path("external-ui-name", *external_ui_name, working_folder, ui);
  }
  return {};
}

std::string go_case_folded(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out.push_back('s');
      i += 1;
    } else {
      const char c = key[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

}  // namespace pelio::helper
