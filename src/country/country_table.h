#pragma once
// The built-in country table: 108 countries and regions in a fixed order, each with its ISO code,
// Chinese name, flag emoji and the aliases a node name may contain.

#include <span>
#include <string_view>

namespace pelio {

struct CountryEntry {
  std::string_view code;  // ISO 3166-1 alpha-2, upper case
  std::string_view name;  // simplified-Chinese short name
  std::string_view flag;  // the two regional-indicator symbols of the code
  std::span<const std::string_view> aliases;
};

std::span<const CountryEntry> country_table();

// "OTHER" / "其他" / 🌐: the country of a node whose name matches no row.
const CountryEntry& fallback_country();

}  // namespace pelio
