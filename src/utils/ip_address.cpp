/*
 * Tries the text as IPv4 and then as IPv6, through a zero-terminated copy because a string_view
 * need not be terminated.
 */
#include "utils/ip_address.h"

namespace pelio {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  char buffer[64];  // longer than any address text
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  boost::system::error_code error;
  const auto v4 = boost::asio::ip::make_address_v4(buffer, error);
  if (!error) return boost::asio::ip::address(v4);
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const auto v6 = boost::asio::ip::make_address_v6(buffer, error);
  if (!error) return boost::asio::ip::address(v6);
  return std::nullopt;
}

}  // namespace pelio
