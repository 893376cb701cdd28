/*
 * Checks that status codes map to their phrases, with one placeholder for codes that have none,
 * and that the status text joins code and phrase.
 */
#include "utils/http_reason.h"

#include <gtest/gtest.h>

namespace pelio {
namespace {

// 299 and 599 show that an unknown code does not borrow a phrase from its class.
TEST(HttpReason, StandardPhrasesAndUnknownCodes) {
  const struct {
    int status;
    std::string_view phrase;
  } cases[] = {
      {200, "OK"},          {204, "No Content"},         {400, "Bad Request"},
      {401, "Unauthorized"}, {404, "Not Found"},         {418, "I'm a teapot"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {511, "Network Authentication Required"},
      {299, "<unknown status code>"}, {599, "<unknown status code>"}, {0, "<unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.status), c.phrase) << c.status;
}

TEST(HttpReason, StatusTextIsCodeSpacePhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace pelio
