/*
 * Parses absolute URLs into normalised parts, writes them back as text, and reduces URL text to a
 * host, host and port, or origin. Url::parse cleans the input and takes off the scheme, fragment
 * and query before it splits the authority from the path. The host then goes to the IPv6, IPv4,
 * domain or opaque routine, depending on the scheme and its spelling, while the other parts are
 * percent-encoded with a set of their own. The first error ends the parse and is handed to the
 * caller. The free functions at the end build on Url::parse, apart from the plain string join.
 */
#include "utils/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <idn2.h>

namespace pelio {
namespace {

constexpr std::string_view special_schemes[] = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; 'F' is lowered and gives 'f' - 'a' + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Browsers drop C0 controls and spaces at both ends and tabs and line breaks anywhere.
std::string preprocess(std::string_view text) {
  // The cast matters where char is signed: bytes of UTF-8 characters would be negative there and
  // would be stripped as if they were controls.
  const auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outside(text.front())) text.remove_prefix(1);
  while (!text.empty() && outside(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A "%" without two hex digits
// after it is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Percent-encodes controls, space, DEL, the bytes of non-ASCII characters and the extra bytes
// of `set`; everything else stays as written (an existing "%41" is not encoded again).
std::string percent_encode_set(std::string_view text, std::string_view set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || set.find(c) != std::string_view::npos) {
      out.push_back('%');
      // Works byte by byte, so a two-byte character such as "é" becomes "%C3%A9".
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Extra bytes to encode in each URL part. None of the sets holds "%", which is why escapes already
// in the input survive.
constexpr std::string_view path_set = "\"#<>?`{}";
constexpr std::string_view query_set = "\"#<>";
constexpr std::string_view special_query_set = "\"#<>'";
constexpr std::string_view fragment_set = "\"<>`";
// Covers the delimiters of the authority, so that a user name holding "@" or ":" cannot shift
// where the host begins when href() output is parsed again.
constexpr std::string_view userinfo_set = "\"#<>?`{}/:;=@[\\]^|";

// ---- IPv4 ----

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached by a bare "0x", which counts as zero. A plain "0" has one character and takes the
  // decimal path.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap also keeps the multiplication from wrapping on very long digit strings, which could
    // otherwise come out as a small, acceptable number.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return value;
}

// The result has at least one element, even for empty input, so callers may use back() unchecked.
// The views point into host, which must outlive them.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, and the last
// label alone counts: "foo.0x1f" qualifies, so parse_ipv4 refuses it instead of it passing as a
// domain name.
bool ends_in_number(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

TextResult<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // The last number fills the bytes the earlier ones leave over. "127.1" has two numbers, so the
  // last may use 24 bits (limit 1 << 24), and 127 << 24 plus 1 gives 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

TextResult<std::string> parse_ipv6(std::string_view text) {
  const auto bad = std::unexpected<std::string>("invalid IPv6 address");
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Past the end this yields NUL, which is no digit, dot or colon, so the lookahead below needs no
  // bounds checks.
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return bad;
    i = 2;
    // A leading "::" reserves piece 0 as zero; the pieces that follow are stored from index 1 and
    // moved to the end later.
    compress = index = 1;
  }
  while (i < text.size()) {
    if (index == 8) return bad;
    if (text[i] == ':') {
      // The colon after a piece is consumed with that piece, so one found here is the second of a
      // "::". Only one such gap may occur, as two would leave their lengths ambiguous.
      if (compress) return bad;
      ++i;
      compress = ++index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < text.size() && is_hex(text[i])) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(text[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || index > 6) return bad;
      // The digits were read as hexadecimal; step back and read them again as decimal.
      i -= length;
      int seen = 0;
      while (i < text.size()) {
        if (seen > 0) {
          if (text[i] != '.' || seen >= 4) return bad;
          ++i;
        }
        if (!is_digit(at(i))) return bad;
        std::optional<std::uint32_t> number;
        while (is_digit(at(i))) {
          const auto digit = static_cast<std::uint32_t>(text[i] - '0');
          if (!number) {
            number = digit;
          } else if (*number == 0) {
            // A zero followed by another digit is refused, so unlike in parse_ipv4 there is no
            // octal form here.
            return bad;
          } else {
            number = *number * 10 + digit;
          }
          if (*number > 255) return bad;
          ++i;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and fourth number.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + *number);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return bad;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon at the end, as in "1:", is an error. For "1::" the second colon is still
      // ahead and opens the gap on the next round.
      if (i >= text.size()) return bad;
    } else if (i < text.size()) {
      return bad;
    }
    pieces[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress) {
    // Moves the pieces written after the gap to the end, last one first, and lets zeros fill the
    // middle. For "1::2" index is 3 and the gap mark 2, so one swap brings the 2 from piece 2 to
    // piece 7.
    auto swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return bad;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && pieces[end] == 0) ++end;
    // The strict comparison keeps the earlier of two equal runs. If no run qualifies, best_start
    // stays 8 and matches no piece below.
    if (end - k > best_length && end - k >= 2) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t k = 0; k < 8; ++k) {
    if (k == best_start) {
      // After an earlier piece one ":" is already written, so a second completes the "::"; at the
      // start both are needed. The loop's own ++k takes the last step over the run.
      out += k == 0 ? "::" : ":";
      k += best_length - 1;
      continue;
    }
    std::string piece;
    auto v = pieces[k];
    // The body runs at least once, so a zero piece outside the shortened run prints as "0".
    do {
      piece.insert(piece.begin(), digits[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (k != 7) out += ':';
  }
  out += "]";
  return out;
}

// ---- Hosts ----

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Stricter than the opaque rule because the host has been percent-decoded by now: a "%" still
// present is not a valid escape in a domain name.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

TextResult<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii_lower(domain);
  bool has_ace = false;
  // Looks for labels that are already punycode. The prefix counts at the start of a label only, so
  // "axn--b" does not match.
  for (std::size_t pos = 0; (pos = lowered.find("xn--", pos)) != std::string::npos; pos += 4) {
    if (pos == 0 || lowered[pos - 1] == '.') has_ace = true;
  }
  // Plain ASCII names skip libidn2 and are just lower-cased; parse_special_host checks their
  // characters afterwards.
  if (ascii && !has_ace) return lowered;
  // Checked ahead of the conversion so that an ASCII name with a punycode label reports the bad
  // character and not a failed conversion.
  if (ascii && std::any_of(lowered.begin(), lowered.end(), [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); })) {
    return std::unexpected("invalid domain character");
  }
  char* out = nullptr;
  // Non-transitional processing keeps "ß" as a letter of its own instead of turning it into "ss".
  // The NFC flag has the input normalised first.
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    if (out != nullptr) idn2_free(out);
    // UTS #46 maps and checks every label; a name without an ASCII form is refused as a whole.
    return std::unexpected("invalid international domain name");
  }
  // Copy the name before the library's buffer is released.
  std::string result = ascii_lower(out);
  idn2_free(out);
  return result;
}

TextResult<std::string> parse_special_host(std::string_view raw) {
  if (raw.empty()) return std::unexpected("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected("invalid IPv6 address");
    // The brackets are two different characters, so raw has at least two here and the subtraction
    // cannot wrap.
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  // The order matters: decoding and the domain mapping can both produce new ASCII characters, so
  // the character check and the IPv4 test look at the final form. "a%2Fb" decodes to "a/b" and is
  // refused.
  const std::string decoded = percent_decode(raw);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return std::unexpected("empty host");
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Neither decodes nor lower-cases the host, and does not look for IPv4 numbers. An empty host is
// accepted, and bracketed text must still be an IPv6 address.
TextResult<std::string> parse_opaque_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  for (char c : raw) {
    if (forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
  }
  return percent_encode_set(raw, "");
}

TextResult<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected("invalid port number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop stops long digit strings before value can overflow.
    if (value > 65535) return std::unexpected("invalid port number");
  }
  const auto port = static_cast<std::uint16_t>(value);
  if (default_port_for_scheme(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{port};
}

// Dot segments of a hierarchical path are resolved by libcurl's URL parser, as the request
// itself will be sent.
std::string normalise_path(const std::string& path) {
  static std::once_flag once;
  // libcurl's global setup must run before its other calls, and call_once keeps threads that
  // arrive together from running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (path.find("/.") == std::string::npos) return path;
  CURLU* handle = curl_url();
  if (handle == nullptr) return path;
  std::string result = path;
  const std::string url = "http://h" + path;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(handle, CURLUPART_PATH, &value, 0) == CURLUE_OK && value != nullptr) {
      result = value;
      curl_free(value);
    }
  }
  curl_url_cleanup(handle);
  return result;
}

}  // namespace

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return std::find(std::begin(special_schemes), std::end(special_schemes), scheme_) != std::end(special_schemes);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port_for_scheme(scheme_);
}

TextResult<Url> Url::parse(std::string_view text) {
  const std::string input = preprocess(text);
  // Text like "localhost:8080" passes this test: it parses as scheme "localhost" with the path
  // "8080" and no host. url_host relies on its own fallback for that form.
  if (input.empty() || !is_alpha(input[0])) return std::unexpected("relative URL without a base");
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::unexpected("relative URL without a base");

  Url url;
  url.scheme_ = ascii_lower(std::string_view(input).substr(0, colon));
  const bool special = url.is_special();
  std::string rest = input.substr(colon + 1);

  // Fragment and query come off first; they never contain the authority.
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    // The fragment has to go before the query, because a "?" after "#" belongs to the fragment:
    // "#b?c" is the fragment "b?c".
    url.fragment_ = percent_encode_set(std::string_view(rest).substr(hash + 1), fragment_set);
    rest.resize(hash);
  }
  if (const auto question = rest.find('?'); question != std::string::npos) {
    url.query_ = percent_encode_set(std::string_view(rest).substr(question + 1), special ? special_query_set : query_set);
    rest.resize(question);
  }
  // Special schemes take "\" as "/".
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  // Special schemes other than file have an authority even without slashes, so "https:example.com"
  // names a host. File and non-special URLs need "//" for one.
  const bool has_authority = special ? url.scheme_ != "file" || rest.starts_with("//") : rest.starts_with("//");
  if (!has_authority) {
    if (url.scheme_ == "file") {
      url.host_ = std::string{};
      url.path_ = normalise_path(percent_encode_set(rest.starts_with("/") ? rest : "/" + rest, path_set));
      return url;
    }
    // "about:blank", "mailto:x": an opaque path and no host.
    url.path_ = rest.starts_with("/") ? normalise_path(percent_encode_set(rest, path_set))
                                      : percent_encode_set(rest, "");
    return url;
  }

  // Special schemes skip any number of slashes before the authority.
  std::size_t begin = 2;
  if (special && url.scheme_ != "file") {
    begin = 0;
    while (begin < rest.size() && rest[begin] == '/') ++begin;
  }
  const auto end = rest.find('/', begin);
  std::string_view authority = std::string_view(rest).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::string path = end == std::string::npos ? std::string{} : rest.substr(end);

  // The last "@" ends the user information, so "a@b@host" gives the user name "a%40b". Inside it
  // the first ":" starts the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto split = userinfo.find(':');
    url.username_ = percent_encode_set(userinfo.substr(0, split), userinfo_set);
    if (split != std::string_view::npos) {
      auto password = percent_encode_set(userinfo.substr(split + 1), userinfo_set);
      // An empty password is dropped, so "user:@h" is written back as "user@h".
      if (!password.empty()) url.password_ = std::move(password);
    }
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port, while in
  // "[::1]:8080" the last colon follows the bracket and splits one off.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }

  if (url.scheme_ == "file") {
    auto host = host_text.empty() ? TextResult<std::string>(std::string{}) : parse_special_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host_ = *host == "localhost" ? std::string{} : *host;
  } else if (special) {
    if (host_text.empty()) return std::unexpected("empty host");
    auto host = parse_special_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
  } else {
    auto host = parse_opaque_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
  }
  auto port = parse_port(port_text, url.scheme_);
  if (!port) return std::unexpected(port.error());
  url.port_ = *port;
  if (url.scheme_ == "file" && (url.port_ || !url.username_.empty())) return std::unexpected("invalid port number");

  if (path.empty()) {
    url.path_ = special ? "/" : "";
  } else {
    url.path_ = normalise_path(percent_encode_set(path, path_set));
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || password_) {
      out += username_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::optional<std::string> url_host_port(std::string_view text) {
  auto url = Url::parse(text);
  // A file URL has a host that is present but empty, so both conditions are needed to give none
  // for it and for "mailto:x".
  if (!url || !url->host() || url->host()->empty()) return std::nullopt;
  std::string out = *url->host();
  if (url->port()) out += ":" + std::to_string(*url->port());
  return out;
}

std::optional<std::string> url_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->host() || url->host()->empty()) return std::nullopt;
  std::string out = url->scheme() + "://" + *url->host();
  if (url->port()) out += ":" + std::to_string(*url->port());
  return out;
}

std::string url_host(std::string_view text) {
  if (auto url = Url::parse(text); url && url->host() && !url->host()->empty()) return *url->host();
  const auto colon = text.find(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(0, colon));
}

std::string join_api_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

}  // namespace pelio
