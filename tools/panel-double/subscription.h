#pragma once
// The subscription download's two bodies, as the panel writes them: mihomo YAML (its template
// with the nodes added to every group) and the general Base64 list of vmess/ss/trojan links.

#include <string>
#include <vector>

#include "panel_state.h"

namespace pelio::panel_double {

// `secret` is the user's node password (the panel uses the account's uuid); `host` the request's
// host, which the first rule sends direct.
std::string subscription_yaml(const std::vector<Node>& nodes, const std::string& secret, const std::string& app_name,
                              const std::string& host);
std::string subscription_links_base64(const std::vector<Node>& nodes, const std::string& secret);

}  // namespace pelio::panel_double
