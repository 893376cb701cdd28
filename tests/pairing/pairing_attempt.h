#pragma once
// A phone's attempt to pair as the tests make it: the hello, then (when the TV proved the secret)
// the finish, sent through whatever carries them (the handler in memory, or a connection from a
// chosen address). The status is the one that tells what happened, as the older tests read a post
// of the code: 200 paired, 401 the TV did not prove the secret (a wrong code), else the status of
// the TV's refusal (429 budgets, 409 a changed code, 404/410 no session, 400 a bad request).

#include <functional>
#include <string>
#include <string_view>

#include "pairing/pairing_exchange.h"

namespace pelio::test {

struct PairingStep {
  int status = 0;
  std::string body;
};

// Sends one POST to `target` with `body`; the status and body of the answer (status 0: none).
using PairingSend = std::function<PairingStep(std::string_view target, const std::string& body)>;

PairingStep attempt_pairing(const PairingSend& send, PairingSecretKind kind, std::string_view secret,
                            const PairingAccount& account);

// The HTTP request a phone sends for one step.
std::string pairing_post_request(std::string_view target, const std::string& body);

}  // namespace pelio::test
