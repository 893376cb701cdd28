#pragma once
// The core refuses a configuration in which two proxies share a name, so the configuration we
// write keeps the first proxy of each name. Every list of the subscription's nodes shows what the
// core holds, and so picks its entries by this same rule.

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "utils/yaml.h"

namespace pelio {

// The name the core knows a proxy by, given the scalar of its entry's `name`: the text of any
// scalar but null (the core reads `name: 1` as "1", so that and `name: '1'` are one name). None
// for null: the core knows no name for such an entry, and no repeat drops it. Names are compared
// octet for octet, as the core compares them: names that differ only in letter case, in white
// space inside quotes or in Unicode normalisation are different names.
std::optional<std::string_view> core_proxy_name(std::string_view text, std::string_view tag, yaml::ScalarStyle style);

// The same for an entry of the parsed proxy list: none when it is no mapping, or its `name` is
// missing, null or no scalar.
std::optional<std::string_view> core_proxy_name(const yaml::Node& entry);

// Sees the proxy entries of a list in order and tells which of them the core gets. It keeps the
// names it was given as they are, without a copy: they must outlive it.
class FirstProxyOfName {
 public:
  // Whether the entry is the first of its name. An entry without a name is always kept.
  bool keep(std::optional<std::string_view> name);

  // How many entries `keep` turned down.
  std::size_t dropped() const { return dropped_; }

 private:
  std::unordered_set<std::string_view> seen_;
  std::size_t dropped_ = 0;
};

}  // namespace pelio
