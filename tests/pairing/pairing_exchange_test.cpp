// The key exchange of pairing on its own, both sides in memory: what each message carries, and
// what a wrong secret, a relay, a fake TV or a changed byte get.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "pairing/pairing_exchange.h"
#include "utils/base64.h"

namespace pelio {
namespace {

const PairingAccount account{"sub-token-4d1c8e", "owner@example.com"};

struct ExchangeRun {
  std::string hello;
  std::string answer;
  std::string finish;
  std::string receipt;
  std::optional<PairingAccount> received;
  bool tv_proved = false;
  bool receipt_valid = false;
};

// One exchange: the phone knows `phone_secret`, the TV `tv_secret`; `on_the_way` changes the
// phone's hello before the TV reads it, as a relay could.
ExchangeRun run_exchange(PairingSecretKind kind, std::string_view phone_secret, std::string_view tv_secret,
                         const std::function<void(Json&)>& on_the_way = {}) {
  ExchangeRun run;
  auto phone = PairingInitiator::begin(kind, phone_secret);
  EXPECT_TRUE(phone.has_value());
  if (!phone) return run;
  run.hello = phone->hello_body();
  Json sent = Json::parse(run.hello);
  if (on_the_way) on_the_way(sent);
  const auto hello = parse_pairing_hello(sent.dump());
  EXPECT_TRUE(hello.has_value()) << run.hello;
  if (!hello) return run;
  auto answer = answer_pairing_hello(*hello, tv_secret);
  EXPECT_TRUE(answer.has_value());
  if (!answer) return run;
  run.answer = answer->body;
  run.tv_proved = phone->accept(run.answer).has_value();
  const auto finish = phone->finish_body(account);
  EXPECT_EQ(finish.has_value(), run.tv_proved);
  if (!finish) return run;
  run.finish = *finish;
  const auto parsed = parse_pairing_finish(run.finish);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return run;
  if (pairing_finish_confirmed(answer->keys, *parsed)) {
    run.received = open_pairing_account(answer->keys, *parsed);
    run.receipt = pairing_receipt_body(answer->keys);
    run.receipt_valid = phone->receipt_valid(run.receipt);
  }
  return run;
}

TEST(PairingExchange, BothSidesAgreeAndTheAccountTravelsSealed) {
  const auto link = draw_link_secret();
  ASSERT_TRUE(link.has_value());
  for (const auto& [kind, secret] : {std::pair{PairingSecretKind::Code, std::string("482916")},
                                     std::pair{PairingSecretKind::Link, *link}}) {
    const ExchangeRun run = run_exchange(kind, secret, secret);
    ASSERT_TRUE(run.tv_proved) << secret;
    ASSERT_TRUE(run.received.has_value()) << secret;
    EXPECT_EQ(run.received->token, account.token);
    EXPECT_EQ(run.received->email, account.email);
    EXPECT_TRUE(run.receipt_valid);
    // Nothing on the wire shows the secret or the account, as text or as Base64.
    for (const std::string& message : {run.hello, run.answer, run.finish, run.receipt}) {
      for (const std::string& hidden : {secret, account.token, account.email}) {
        EXPECT_EQ(message.find(hidden), std::string::npos) << message;
        EXPECT_EQ(message.find(base64_encode(hidden).substr(0, 8)), std::string::npos) << message;
      }
    }
    EXPECT_EQ(Json::parse(run.hello)["kind"], pairing_secret_kind_name(kind));
  }
}

// Whatever differs between the two sides, the phone finds out from the TV's answer, before it
// sends anything that depends on the key: the account never leaves it.
TEST(PairingExchange, AnythingThatDiffersStopsThePhoneBeforeTheAccountLeaves) {
  const auto link = draw_link_secret();
  ASSERT_TRUE(link.has_value());
  const std::string other_session = base64_encode(std::string(16, 'S'));
  struct Case {
    const char* what;
    PairingSecretKind kind;
    std::string phone_secret;
    std::string tv_secret;
    std::function<void(Json&)> on_the_way;
  };
  const Case cases[] = {
      {"a wrong code", PairingSecretKind::Code, "482916", "482917", {}},
      {"a code that is a prefix", PairingSecretKind::Code, "48291", "482916", {}},
      {"another link secret", PairingSecretKind::Link, *link, "AAAAAAAAAAAAAAAAAAAAAA", {}},
      {"the code where the link secret is meant", PairingSecretKind::Link, "482916", *link, {}},
      // The same text read as the other kind of secret is another secret.
      {"the kind changed on the way", PairingSecretKind::Link, *link, *link, [](Json& hello) { hello["kind"] = "code"; }},
      // An answer made for another phone's session proves nothing to this one.
      {"another session", PairingSecretKind::Code, "482916", "482916",
       [&](Json& hello) { hello["session"] = other_session; }},
  };
  for (const auto& c : cases) {
    const ExchangeRun run = run_exchange(c.kind, c.phone_secret, c.tv_secret, c.on_the_way);
    EXPECT_FALSE(run.tv_proved) << c.what;
    EXPECT_TRUE(run.finish.empty()) << c.what;
    EXPECT_FALSE(run.received.has_value()) << c.what;
  }
}

// A device that answers the phone's hello gets one guess of the secret per attempt: the phone's
// scalar is spent on the first answer, so a second answer, even one made with the right code,
// is refused too.
TEST(PairingExchange, AFakeTvGetsOneGuessPerAttempt) {
  auto phone = PairingInitiator::begin(PairingSecretKind::Code, "482916");
  ASSERT_TRUE(phone.has_value());
  const auto hello = parse_pairing_hello(phone->hello_body());
  ASSERT_TRUE(hello.has_value());
  const auto guess = answer_pairing_hello(*hello, "111111");
  ASSERT_TRUE(guess.has_value());
  EXPECT_EQ(phone->accept(guess->body).error(), PairingInitiator::Refusal::NotConfirmed);
  const auto right = answer_pairing_hello(*hello, "482916");
  ASSERT_TRUE(right.has_value());
  EXPECT_FALSE(phone->accept(right->body).has_value());
  EXPECT_FALSE(phone->finish_body(account).has_value());

  // Every attempt is new: its session and share differ from the last one's for the same code.
  std::set<std::string> sessions;
  std::set<std::string> shares;
  for (int i = 0; i < 20; ++i) {
    auto again = PairingInitiator::begin(PairingSecretKind::Code, "482916");
    ASSERT_TRUE(again.has_value());
    const auto body = Json::parse(again->hello_body());
    sessions.insert(body["session"].get<std::string>());
    shares.insert(body["share"].get<std::string>());
  }
  EXPECT_EQ(sessions.size(), 20u);
  EXPECT_EQ(shares.size(), 20u);
}

std::string flip_member(const std::string& body, const std::string& member, std::size_t byte) {
  Json parsed = Json::parse(body);
  auto bytes = base64_decode(parsed[member].get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  (*bytes)[byte % bytes->size()] ^= 0x01;
  parsed[member] = base64_encode(*bytes);
  return parsed.dump();
}

// A changed byte in any member of the TV's answer or the phone's finish ends the exchange on the
// side that reads it; so does a finish of one exchange brought to another.
TEST(PairingExchange, AChangedMessageIsRefused) {
  for (const std::string member : {"exchange", "share", "confirm"}) {
    for (std::size_t byte : {0u, 7u, 31u}) {
      auto phone = PairingInitiator::begin(PairingSecretKind::Code, "482916");
      ASSERT_TRUE(phone.has_value());
      const auto answer = answer_pairing_hello(*parse_pairing_hello(phone->hello_body()), "482916");
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(phone->accept(flip_member(answer->body, member, byte)).has_value()) << member << " " << byte;
    }
  }

  const auto begin = [] {
    auto phone = PairingInitiator::begin(PairingSecretKind::Code, "482916");
    auto answer = answer_pairing_hello(*parse_pairing_hello(phone->hello_body()), "482916");
    EXPECT_TRUE(phone->accept(answer->body).has_value());
    return std::pair{std::move(*phone), std::move(*answer)};
  };
  auto [phone, answer] = begin();
  const std::string finish = *phone.finish_body(account);
  ASSERT_TRUE(open_pairing_account(answer.keys, *parse_pairing_finish(finish)).has_value());
  for (const std::string member : {"exchange", "confirm"}) {
    const auto changed = parse_pairing_finish(flip_member(finish, member, 3));
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(pairing_finish_confirmed(answer.keys, *changed)) << member;
    EXPECT_FALSE(open_pairing_account(answer.keys, *changed).has_value()) << member;
  }
  for (const std::string member : {"nonce", "sealed"}) {
    const auto changed = parse_pairing_finish(flip_member(finish, member, 5));
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(pairing_finish_confirmed(answer.keys, *changed)) << member;
    EXPECT_FALSE(open_pairing_account(answer.keys, *changed).has_value()) << member;
  }
  auto [other_phone, other_answer] = begin();
  EXPECT_FALSE(pairing_finish_confirmed(other_answer.keys, *parse_pairing_finish(finish)));
  EXPECT_FALSE(other_phone.receipt_valid(pairing_receipt_body(answer.keys)));
  EXPECT_TRUE(phone.receipt_valid(pairing_receipt_body(answer.keys)));
}

TEST(PairingExchange, MalformedHellosAndSharesAreRefused) {
  const std::string session = base64_encode(std::string(16, 'S'));
  const std::string good_share = Json::parse(PairingInitiator::begin(PairingSecretKind::Code, "1")->hello_body())["share"];
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"no kind", R"({"session":")" + session + R"(","share":")" + good_share + R"("})"},
      {"unknown kind", R"({"kind":"pin","session":")" + session + R"(","share":")" + good_share + R"("})"},
      {"short session", R"({"kind":"code","session":"AAAA","share":")" + good_share + R"("})"},
      {"short share", R"({"kind":"code","session":")" + session + R"(","share":"AAAA"})"},
      {"share not Base64", R"({"kind":"code","session":")" + session + R"(","share":"*"})"},
      {"share a number", R"({"kind":"code","session":")" + session + R"(","share":5})"},
      {"an array", R"(["code",")" + session + R"(",")" + good_share + R"("])"},
      {"deep nesting", std::string(300, '[') + std::string(300, ']')},
      {"trailing text", R"({"kind":"code","session":")" + session + R"(","share":")" + good_share + R"("} x)"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_pairing_hello(c.body).has_value()) << c.what;

  // Shares that are no usable element: the identity (all zero), a non-canonical encoding, and
  // a point off the group. The TV answers none of them.
  for (const std::string& share : {std::string(32, '\0'), std::string(32, '\xff'), std::string("\x01") + std::string(31, '\0')}) {
    const auto hello = parse_pairing_hello(R"({"kind":"code","session":")" + session + R"(","share":")" +
                                           base64_encode(share) + R"("})");
    ASSERT_TRUE(hello.has_value());
    EXPECT_FALSE(answer_pairing_hello(*hello, "482916").has_value());
  }
}

TEST(PairingExchange, LinkSecretsAreLongAndNew) {
  std::set<std::string> drawn;
  for (int i = 0; i < 200; ++i) {
    const auto secret = draw_link_secret();
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->size(), 22u);
    EXPECT_TRUE(is_link_secret(*secret)) << *secret;
    drawn.insert(*secret);
  }
  EXPECT_EQ(drawn.size(), 200u);
  for (const std::string& text : {std::string(), std::string("482916"), std::string("AAAAAAAAAAAAAAAAAAAAA"), std::string("AAAAAAAAAAAAAAAAAAAAA="),
                                 std::string("AAAAAAAAAAAAAAAAAAAA+/"), std::string("AAAAAAAAAAAAAAAAAAAAA&x=1"), std::string(87, 'A')}) {
    EXPECT_FALSE(is_link_secret(text)) << text;
  }
  EXPECT_TRUE(is_link_secret("AAAAAAAAAAAAAAAAAAAA-_"));
}

}  // namespace
}  // namespace pelio
