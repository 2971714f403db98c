/*
 * Checks the destination format that puts a push-style token in front of a URI, "token:" plus hex
 * digits, a slash and the URI. One table splits destinations into URI and token, and the other
 * tests build destinations and split them again. Text that does not fit the format comes back
 * whole and without a token, so the splitter has no separate error result.
 */
#include "platform/strings/TokenURIs.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace hvx {
namespace {

using Bytes = std::vector<uint8_t>;

struct SplitCase {
  const char* name;
  std::string destination;
  const char* uri;
  std::optional<Bytes> token;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class TokenSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TokenSplit, GivesURIAndToken) {
  const SplitCase& c = GetParam();
  std::optional<Bytes> token = Bytes{0xEE};  // a stale value must not survive the call
  EXPECT_EQ(_stripPotentialTokenURIWithToken(c.destination, &token), c.uri);
  EXPECT_EQ(token, c.token);
  // The token output is optional: with a null pointer the same URI comes back.
  EXPECT_EQ(_stripPotentialTokenURIWithToken(c.destination, nullptr), c.uri);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenSplit,
    ::testing::Values(
        SplitCase{"token_and_email", "token:0A0BFF/mailto:someone@example.com", "mailto:someone@example.com",
                  Bytes{0x0A, 0x0B, 0xFF}},
        SplitCase{"any_letter_case", "TOKEN:0a0bFf/tel:+15550109999", "tel:+15550109999", Bytes{0x0A, 0x0B, 0xFF}},
        SplitCase{"empty_uri", "token:0A/", "", Bytes{0x0A}},
        SplitCase{"slash_in_uri", "token:0A/mailto:a/b@example.com", "mailto:a/b@example.com", Bytes{0x0A}},
        SplitCase{"plain_uri", "mailto:someone@example.com", "mailto:someone@example.com", std::nullopt},
        SplitCase{"device_destination", "device:ABC", "device:ABC", std::nullopt},
        SplitCase{"empty", "", "", std::nullopt},
        SplitCase{"prefix_only", "token:", "token:", std::nullopt},
        SplitCase{"empty_token", "token:/mailto:x@example.com", "token:/mailto:x@example.com", std::nullopt},
        SplitCase{"odd_hex", "token:0A0/mailto:x@example.com", "token:0A0/mailto:x@example.com", std::nullopt},
        SplitCase{"not_hex", "token:ZZ/mailto:x@example.com", "token:ZZ/mailto:x@example.com", std::nullopt},
        SplitCase{"no_separator", "token:0A0B", "token:0A0B", std::nullopt},
        SplitCase{"prefix_not_at_start", " token:0A/mailto:x@example.com", " token:0A/mailto:x@example.com",
                  std::nullopt},
        SplitCase{"self_token_is_not_a_token", "self-token:0A/x", "self-token:0A/x", std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(TokenDestination, RoundTripsEveryToken) {
  Bytes longToken(32);
  for (size_t i = 0; i < longToken.size(); ++i) longToken[i] = static_cast<uint8_t>(i * 37 + 11);
  // The bytes of '/' and ':' are written as 2F and 3A, so a token that contains them cannot be
  // mistaken for the separators.
  const std::vector<Bytes> tokens{Bytes{0x00}, Bytes{'/', '/', ':'}, Bytes{0xFF, 0x00, 0x7F}, longToken};
  for (const Bytes& token : tokens) {
    const std::optional<std::string> destination = HVXCopyIDForTokenWithURI(token, "mailto:a/b@example.com");
    ASSERT_TRUE(destination);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(destination->rfind("token:", 0), 0u);
    std::optional<Bytes> parsed;
    EXPECT_EQ(_stripPotentialTokenURIWithToken(*destination, &parsed), "mailto:a/b@example.com");
    EXPECT_EQ(parsed, token);
  }
}

TEST(TokenDestination, WritesUpperCaseHex) {
  EXPECT_EQ(HVXCopyIDForTokenWithURI(Bytes{0x0A, 0xBC}, "tel:+1555"), "token:0ABC/tel:+1555");
}

// An empty token would give "token:/...", which the splitter does not take apart. The empty URI is
// refused only when building; splitting "token:0A/" still gives an empty URI and the token.
TEST(TokenDestination, RefusesAnEmptyTokenOrURI) {
  EXPECT_FALSE(HVXCopyIDForTokenWithURI(Bytes{}, "mailto:x@example.com"));
  EXPECT_FALSE(HVXCopyIDForTokenWithURI(Bytes{0x01}, ""));
}

}  // namespace
}  // namespace hvx
