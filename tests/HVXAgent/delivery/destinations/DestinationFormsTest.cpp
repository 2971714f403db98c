// The destination forms the split tells apart, read from client text.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HVXAgent/delivery/destinations/DestinationForms.h"
#include "platform/foundation/HVXDeviceProperties.h"

namespace {

using hvx::delivery::SelfTokenDestination;
using hvx::delivery::TokenDestinationParts;

// No value means the text is not of this form at all, as when the colon is missing. Once the
// prefix matches, in either case of letters, there is a result even for a bad token: an odd digit
// count ("0a0"), a non-hex character ("0x0a") or no digits all give empty token bytes and keep the
// URI. An empty URI after "/" reads as none.
TEST(DestinationForms, SelfToken) {
  struct Case {
    std::string text;
    std::optional<SelfTokenDestination> expected;
  };
  const Case cases[] = {
      {"mailto:me@example.com", std::nullopt},
      {"self-token", std::nullopt},
      {"self-token:", SelfTokenDestination{{}, std::nullopt}},
      {"self-token:0aFF", SelfTokenDestination{{0x0A, 0xFF}, std::nullopt}},
      {"SELF-TOKEN:0a/", SelfTokenDestination{{0x0A}, std::nullopt}},
      {"self-token:0a/mailto:me@example.com", SelfTokenDestination{{0x0A}, "mailto:me@example.com"}},
      // Only the first "/" separates; the URI keeps the rest.
      {"self-token:0a/a/b", SelfTokenDestination{{0x0A}, "a/b"}},
      {"self-token:0a0/x", SelfTokenDestination{{}, "x"}},
      {"self-token:0x0a/x", SelfTokenDestination{{}, "x"}},
      {"self-token:/x", SelfTokenDestination{{}, "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hvx::delivery::parseSelfTokenDestination(c.text), c.expected);
  }
}

// The token form is stricter than the self-token form: without a valid token and a non-empty URI
// there is no result. The parts hold the URI first and the token second, the reverse of their
// order in the text.
TEST(DestinationForms, TokenDeviceConstantAndPlaceholder) {
  EXPECT_EQ(hvx::delivery::parseTokenDestination("token:0A0B/mailto:me@example.com"),
            (TokenDestinationParts{"mailto:me@example.com", {0x0A, 0x0B}}));
  EXPECT_EQ(hvx::delivery::parseTokenDestination("Token:0a0b/x"), (TokenDestinationParts{"x", {0x0A, 0x0B}}));
  for (const char* malformed : {"token:0A0B/", "token:/x", "token:0A0/x", "token:0A0B", "token:", "mailto:x"}) {
    SCOPED_TRACE(malformed);
    EXPECT_EQ(hvx::delivery::parseTokenDestination(malformed), std::nullopt);
  }

  EXPECT_EQ(hvx::delivery::deviceDestinationUniqueID("device:AbC-1"), "AbC-1");
  // A bare prefix gives an empty ID, which differs from no value for text that does not start with
  // the prefix.
  EXPECT_EQ(hvx::delivery::deviceDestinationUniqueID("DEVICE:"), "");
  EXPECT_EQ(hvx::delivery::deviceDestinationUniqueID("mailto:device:x"), std::nullopt);

  EXPECT_TRUE(hvx::delivery::isDefaultPairedDeviceDestination(HVXDefaultPairedDevice));
  // The match is exact, so one trailing space is enough to fail.
  EXPECT_FALSE(hvx::delivery::isDefaultPairedDeviceDestination(std::string(HVXDefaultPairedDevice) + " "));

  // Letter case and the text around the marker do not matter, but the doubled underscores do.
  EXPECT_TRUE(hvx::delivery::isLocalPlaceholderURI("mailto:__LOCALuri__@x"));
  EXPECT_FALSE(hvx::delivery::isLocalPlaceholderURI("mailto:_localURI_"));
}

}  // namespace
