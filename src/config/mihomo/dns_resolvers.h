#pragma once
// The one table of resolvers and DNS patterns that every DNS section the client writes is built
// from: the default section of config.yaml, the default dns_config.yaml, the section put into
// runtime.yaml and the one completed for an exported configuration. Change a resolver here and all
// of them follow.

#include <array>
#include <string_view>

namespace pelio::dns_table {

inline constexpr std::string_view listen = "0.0.0.0:1053";
inline constexpr std::string_view enhanced_mode = "fake-ip";
inline constexpr std::string_view fake_ip_range = "198.18.0.1/16";

// Plain DNS, used to resolve the hosts of the DNS-over-HTTPS servers: two mainland-China resolvers,
// then an international one.
inline constexpr std::array<std::string_view, 3> default_nameserver = {
    "223.5.5.5",
    "119.29.29.29",
    "8.8.8.8",
};

// DNS-over-HTTPS resolvers in mainland China.
inline constexpr std::array<std::string_view, 3> nameserver = {
    "https://doh.pub/dns-query",
    "https://dns.alidns.com/dns-query",
    "https://doh.360.cn/dns-query",
};

// International DNS-over-HTTPS resolvers; the first is addressed by its IP so it needs no lookup.
inline constexpr std::array<std::string_view, 3> fallback = {
    "https://1.1.1.1/dns-query",
    "https://dns.google/dns-query",
    "https://dns.quad9.net/dns-query",
};

// Resolvers for the proxy servers' own host names (they must not go through fake-ip): the
// international plain resolver, the host of the first fallback server, then the two mainland ones.
inline constexpr std::array<std::string_view, 4> proxy_server_nameserver = {
    default_nameserver[2],
    "1.1.1.1",
    default_nameserver[0],
    default_nameserver[1],
};

// Names that must get real addresses, not fake ones: local names, STUN, time servers and the
// Windows connectivity probes.
inline constexpr std::array<std::string_view, 18> fake_ip_filter = {
    "*.lan",
    "*.local",
    "*.localhost",
    "*.localdomain",
    "localhost.ptlogin2.qq.com",
    "+.stun.*.*",
    "+.stun.*.*.*",
    "+.stun.*.*.*.*",
    "+.stun.*.*.*.*.*",
    "lens.l.google.com",
    "stun.l.google.com",
    "time.windows.com",
    "time.apple.com",
    "time.asia.apple.com",
    "ntp.*.com",
    "*.msftncsi.com",
    "*.msftconnecttest.com",
    "*.msftncs.com",
};

// Added for TUN capture, where every lookup of the machine reaches the core.
inline constexpr std::array<std::string_view, 7> tun_fake_ip_filter = {
    "*.msftconnecttest.com",
    "*.msftncsi.com",
    "time.*.com",
    "time.*.gov",
    "time.*.edu.cn",
    "time1.*.com",
    "ntp.*.com",
};

inline constexpr bool fallback_filter_geoip = true;
inline constexpr std::string_view fallback_filter_geoip_code = "CN";
inline constexpr std::array<std::string_view, 1> fallback_filter_ipcidr = {"240.0.0.0/4"};
// Domains always answered by the fallback resolvers.
inline constexpr std::array<std::string_view, 5> fallback_filter_domain = {
    "+.google.com",
    "+.facebook.com",
    "+.youtube.com",
    "+.twitter.com",
    "+.github.com",
};

}  // namespace pelio::dns_table
