/*
 * Plays the phone's side of one pairing over whatever transport the caller supplies, and stops at
 * the first step that fails.
 */
#include "pairing/pairing_attempt.h"

#include <gtest/gtest.h>

namespace pelio::test {

PairingStep attempt_pairing(const PairingSend& send, PairingSecretKind kind, std::string_view secret,
                            const PairingAccount& account) {
  auto initiator = PairingInitiator::begin(kind, secret);
  if (!initiator) {
    ADD_FAILURE() << "no share drawn";
    return {};
  }
  PairingStep hello = send("/pairing/exchange", initiator->hello_body());
  if (hello.status != 200) return hello;
  // This 401 is made here, not received: the TV answered 200 but its proof failed, so the account
  // is never sent.
  if (!initiator->accept(hello.body)) return {401, hello.body};
  const auto finish = initiator->finish_body(account);
  if (!finish) return {};
  PairingStep finished = send("/pairing/finish", *finish);
  // A bad receipt fails the test without aborting it; the caller still gets the 200.
  if (finished.status == 200 && !initiator->receipt_valid(finished.body)) {
    ADD_FAILURE() << "a success without the exchange's receipt: " << finished.body;
  }
  return finished;
}

std::string pairing_post_request(std::string_view target, const std::string& body) {
  // No Connection header, so under HTTP/1.1 the connection stays open by default after the answer.
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 10.77.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace pelio::test
