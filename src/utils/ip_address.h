#pragma once
// Reading an IP address written as text, where the whole text must be the address: IPv4 in
// dotted-decimal form or IPv6 in its standard text form, with nothing before or after it (no
// spaces, port, brackets or zone).

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace pelio {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

inline bool is_ip_address(std::string_view text) { return parse_ip_address(text).has_value(); }

}  // namespace pelio
