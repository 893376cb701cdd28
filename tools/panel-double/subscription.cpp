#include "subscription.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "utils/base64.h"

namespace pelio::panel_double {

namespace {

// Names and passwords carry spaces and CJK text: double-quoted JSON strings are valid YAML.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Works on UTF-8 bytes, not characters: a space becomes %20, and 自 (E8 87 AA) becomes %E8%87%AA.
// The loop variable is unsigned because a negative char would be invalid for isalnum and would
// index outside the hex table.
std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string subscription_yaml(const std::vector<Node>& nodes, const std::string& secret, const std::string& app_name,
                              const std::string& host) {
  std::string out;
  out += "mixed-port: 7890\nallow-lan: true\nbind-address: \"*\"\nmode: rule\nlog-level: info\n";
  out += "external-controller: 127.0.0.1:9090\n";
  out += "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n  nameserver:\n    - 127.0.0.1\n";
  out += "proxies:\n";
  // The indentation in these strings is the YAML structure: two spaces open a list item, and four
  // continue it. Each type branch below must keep its keys at four.
  for (const auto& node : nodes) {
    out += "  - name: " + quoted(node.name) + "\n";
    out += "    type: " + node.type + "\n";
    out += "    server: 127.0.0.1\n";
    out += "    port: " + std::to_string(node.port) + "\n";
    if (node.type == "ss") {
      out += "    cipher: aes-128-gcm\n    password: " + quoted(secret) + "\n    udp: true\n";
    } else if (node.type == "vmess") {
      out += "    uuid: " + quoted(secret) + "\n    alterId: 0\n    cipher: auto\n    udp: true\n";
    } else if (node.type == "vless") {
      out += "    uuid: " + quoted(secret) + "\n    network: tcp\n    tls: true\n    udp: true\n";
    } else if (node.type == "tuic") {
      out += "    uuid: " + quoted(secret) + "\n    password: " + quoted(secret) + "\n    alpn: [h3]\n";
    } else if (node.type == "ssr") {
      out += "    cipher: aes-256-cfb\n    password: " + quoted(secret) + "\n    obfs: plain\n    protocol: origin\n";
    } else if (node.type == "socks5" || node.type == "http") {
      out += "    username: pelio\n    password: " + quoted(secret) + "\n";
    } else {
      // Every type not named above ends here, trojan among them.
      out += "    password: " + quoted(secret) + "\n    udp: true\n    skip-cert-verify: true\n";
    }
  }
  // Generated subscriptions nest as providers do: the rule's group lists a selector of region
  // selectors, and each region's selector lists its nodes.
  std::vector<std::string> regions;
  // A linear search instead of a set keeps regions in order of first appearance. A node with an
  // empty region gets no region selector but is still listed in the other groups.
  for (const auto& node : nodes) {
    if (!node.region.empty() && std::find(regions.begin(), regions.end(), node.region) == regions.end()) {
      regions.push_back(node.region);
    }
  }
  out += "proxy-groups:\n";
  out += "  - name: " + quoted(app_name) + "\n    type: select\n    proxies:\n";
  out += "      - \"自动选择\"\n      - \"故障转移\"\n";
  // Listed under the same condition that defines the group below, so the reference never points to
  // a missing group.
  if (!regions.empty()) out += "      - \"地区选择\"\n";
  for (const auto& node : nodes) out += "      - " + quoted(node.name) + "\n";
  if (!regions.empty()) {
    out += "  - name: \"地区选择\"\n    type: select\n    proxies:\n";
    for (const auto& region : regions) out += "      - " + quoted(region) + "\n";
    for (const auto& region : regions) {
      out += "  - name: " + quoted(region) + "\n    type: select\n    proxies:\n";
      for (const auto& node : nodes) {
        // Never leaves a region empty, since each region was taken from a node in this same list.
        if (node.region == region) out += "      - " + quoted(node.name) + "\n";
      }
    }
  }
  out += "  - name: \"自动选择\"\n    type: url-test\n    url: http://127.0.0.1:9/generate_204\n    interval: 86400\n";
  out += "    proxies:\n";
  for (const auto& node : nodes) out += "      - " + quoted(node.name) + "\n";
  out += "  - name: \"故障转移\"\n    type: fallback\n    url: http://127.0.0.1:9/generate_204\n    interval: 7200\n";
  out += "    proxies:\n";
  for (const auto& node : nodes) out += "      - " + quoted(node.name) + "\n";
  out += "rules:\n";
  // Rules are tried from top to bottom and the first match wins, so MATCH, which accepts
  // everything, has to stay last. Its target is the app_name group defined first above.
  out += "  - DOMAIN," + host + ",DIRECT\n";
  out += "  - DOMAIN-SUFFIX,local,DIRECT\n";
  out += "  - IP-CIDR,127.0.0.0/8,DIRECT\n";
  out += "  - GEOIP,CN,DIRECT\n";
  out += "  - MATCH," + app_name + "\n";
  return out;
}

std::string subscription_links_base64(const std::vector<Node>& nodes, const std::string& secret) {
  std::string lines;
  for (const auto& node : nodes) {
    const std::string port = std::to_string(node.port);
    if (node.type == "ss") {
      // Only the cipher and secret are encoded here; the address stays readable until the whole
      // list is encoded at the end.
      lines += "ss://" + base64_encode("aes-128-gcm:" + secret) + "@127.0.0.1:" + port + "#" +
               percent_encode(node.name) + "\r\n";
    } else if (node.type == "vmess") {
      // The port is a string here, unlike the bare number in the YAML, and ordered_json keeps the
      // keys in the order written.
      nlohmann::ordered_json config{{"v", "2"},    {"ps", node.name}, {"add", "127.0.0.1"}, {"port", port},
                                    {"id", secret}, {"aid", "0"},     {"net", "tcp"},       {"type", "none"},
                                    {"host", ""},  {"path", ""},      {"tls", ""}};
      lines += "vmess://" + base64_encode(config.dump()) + "\r\n";
    } else if (node.type == "trojan") {
      lines += "trojan://" + secret + "@127.0.0.1:" + port + "?allowInsecure=1#" + percent_encode(node.name) + "\r\n";
    } else {
      lines += node.type + "://" + secret + "@127.0.0.1:" + port + "#" + percent_encode(node.name) + "\r\n";
    }
  }
  return base64_encode(lines);
}

}  // namespace pelio::panel_double
