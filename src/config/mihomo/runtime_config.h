#pragma once
// runtime.yaml, the file the core runs with when a subscription is saved: sub.yaml adapted to this
// computer and this user (TUN from the settings, the built-in DNS section, the custom rules, two
// forced switches, free local ports, a controller secret). Two things the core would refuse to
// start with are left out: a listening port of the subscription that clashes with the client's
// own, and a proxy whose name an earlier one already has; so are the controllers a core would
// open beside the client's (config/mihomo/readied_config.h), and merge keys of the top level are
// folded in. Everything else of the subscription goes through unchanged, in its order and with
// its quoting, written so that a start can take its readied lines without parsing it again.

#include <cstdint>
#include <filesystem>

#include "utils/app_error.h"
#include "utils/yaml.h"

namespace pelio {

// The data folder joined with "runtime.yaml"; E3003 carrying the data-folder error's text.
Result<std::filesystem::path> runtime_config_path();

// The DNS section runtime.yaml gets, with `ipv6` as given; its listener on 127.0.0.1 unless the
// local network may use the proxy (`allow_lan`).
yaml::Node runtime_dns_section(bool ipv6, bool allow_lan);

// Writes runtime.yaml from sub.yaml, the settings, the custom rules and whether the core runs
// (core_liveness.h). On failure the error is E3003 with the failing step's details, and
// runtime.yaml is as it was: only the last step writes it, atomically and owner-only.
//
// The controller secret written is, while the core runs, the one in the runtime.yaml being
// replaced (the running core's, which a reload keeps); otherwise the subscription's own when it
// sets one, else the replaced file's, else a fresh one. Every start of the core replaces it with
// a fresh one (core/controller_endpoint.h).
//
// The file is made of the signed-in account's subscription: it is written only while the session
// current at the call's start still is (auth/session_generation.h); a sign-out or sign-in meanwhile
// leaves runtime.yaml as it was, with an E3003 "Failed to write runtime config: ...".
Result<void> generate_runtime_config();
// The same for work that began in session `session` (a download, a start of the core): nothing is
// written once that session has ended.
Result<void> generate_runtime_config(std::uint64_t session);

}  // namespace pelio
