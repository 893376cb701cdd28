#pragma once
// The phone side of pairing: sweeping the local /24 networks for a TV whose pairing server
// answers "/pairing/info" on the first port of the pairing range.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

using Json = nlohmann::ordered_json;

class AdapterSource;

struct DiscoveredTv {
  std::string ip;
  std::uint16_t port = 0;
};

inline constexpr std::size_t tv_scan_workers = 50;
inline constexpr std::chrono::milliseconds tv_scan_default_timeout{100};
// How much of a reply a probe reads at most: the pairing server's answer is a few hundred bytes.
inline constexpr std::size_t tv_probe_read_limit = 4096;

// "a.b.c" of every usable IPv4 address of the adapters (no loopback, no link-local), each once,
// in the system's order; "192.168.1" and "192.168.0" when there is none.
std::vector<std::string> collect_scan_subnets(AdapterSource& adapters);

// Whether `target`:`port` answers "/pairing/info" like a pairing server. `timeout` bounds each of
// the connect, send and read steps.
bool probe_tv(const std::string& target, std::uint16_t port, std::chrono::milliseconds timeout);

// Sweeps hosts 1 to 254 of every subnet with 50 workers; the hit stored last, or none.
std::optional<DiscoveredTv> scan_for_tv(AdapterSource& adapters, std::chrono::milliseconds timeout);

Json discovered_tv_json(const std::optional<DiscoveredTv>& tv);

}  // namespace pelio
