#pragma once
// The one URL parser of the client, after the WHATWG URL standard as browsers apply it: every
// place that takes a URL from the remote configuration, the panel or a page reads it here, so a
// host compares, pins and logs the same way everywhere.
//
// Hosts of the special schemes (http, https, ws, wss, ftp, file) are serialised as the standard
// does: domain names lower-cased and in their ASCII (punycode) form, IPv4 addresses in every
// numeric spelling ("0x7f.1") written as four decimals, IPv6 addresses compressed inside
// brackets. A port equal to the scheme's default is dropped. Other schemes keep their host as
// written ("opaque"), and a URL such as "about:blank" or "mailto:x" has no host at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

class Url {
 public:
  // Parses `text` as an absolute URL. Leading and trailing C0 controls and spaces are dropped and
  // tabs and line breaks inside are removed first, as browsers do. The error texts:
  //   "relative URL without a base"        no scheme ("example.com", "/path", "")
  //   "empty host"                         a special scheme without a host ("https://", "http://:80")
  //   "invalid port number"                a port that is not a number or above 65535
  //   "invalid IPv4 address"               a host ending in a number that is no IPv4 address
  //   "invalid IPv6 address"               a bracketed host that is no IPv6 address
  //   "invalid domain character"           a character a host name cannot hold
  //   "invalid international domain name"  a name that has no ASCII form
  static TextResult<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  // None for a URL without a host ("about:blank", "mailto:x"); "" for "file:///x".
  const std::optional<std::string>& host() const { return host_; }
  // The host, or "" when there is none.
  std::string host_str() const { return host_.value_or(std::string{}); }
  // The port written in the URL, unless it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the scheme's default (80 http/ws, 443 https/wss, 21 ftp).
  std::optional<std::uint16_t> port_or_default() const;
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::string& path() const { return path_; }  // "/" at least for http(s)
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  bool is_special() const;

  // The serialisation ("href"): "https://example.com/a?b#c".
  std::string href() const;

 private:
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string username_;
  std::optional<std::string> password_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme; none for the others (and for file).
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// The host as the parser writes it, then ":" and the port when the URL names a non-default one;
// none when `text` is no absolute URL or has no host.
std::optional<std::string> url_host_port(std::string_view text);

// Scheme, "://", host and non-default port; none when `text` is no absolute URL or has no host.
// User information, path, query and fragment are dropped.
std::optional<std::string> url_origin(std::string_view text);

// The host of `text` when it parses as an absolute URL with a non-empty host; otherwise the
// text before its first ":" (the whole text when it has none). For settings that may name a
// host either as a URL or as "host" / "host:port".
std::string url_host(std::string_view text);

// `base` without any leading or trailing "/", one "/", then `path` without any leading "/".
// Slashes at the joint never double or go missing, whichever side carries them.
std::string join_api_url(std::string_view base, std::string_view path);

}  // namespace pelio
