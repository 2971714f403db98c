/*
 * Checks that an HVXError survives conversion to a dictionary and back, and that the reverse
 * conversion is strict about what it accepts. A refused input comes back as an empty optional.
 */
#include "platform/error/HVXError.h"

#include <gtest/gtest.h>

namespace {

TEST(HVXError, RoundTripsThroughItsDictionaryForm) {
  HVXError error("com.vexlo.hvx.test", -7, hvx::ValueDictionary{{kHVXErrorDescriptionKey, "went wrong"}});
  std::optional<HVXError> back = HVXError::fromDictionaryRepresentation(error.dictionaryRepresentation());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, error);
  EXPECT_EQ(back->localizedDescription(), std::optional<std::string>("went wrong"));
}

TEST(HVXError, StrictReadRefusesMissingOrMistypedKeys) {
  // The name is printed only when an expectation fails, to tell which row broke.
  struct Case {
    const char* name;
    hvx::Value input;
    bool accepted;
  };
  // Each refused dictionary breaks one key and leaves the others usable, so a refusal can be
  // pinned on that key. Leaving out userInfo is fine, but an array under it is not.
  const Case cases[] = {
      {"not a dictionary", hvx::Value("domain"), false},
      {"no domain", hvx::Value(hvx::ValueDictionary{{"code", 1}}), false},
      {"no code", hvx::Value(hvx::ValueDictionary{{"domain", "d"}}), false},
      {"code as string", hvx::Value(hvx::ValueDictionary{{"domain", "d"}, {"code", "1"}}), false},
      {"user info not a dictionary",
       hvx::Value(hvx::ValueDictionary{{"domain", "d"}, {"code", 1}, {"userInfo", hvx::Value::Array{}}}), false},
      {"no user info", hvx::Value(hvx::ValueDictionary{{"domain", "d"}, {"code", 1}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVXError::fromDictionaryRepresentation(c.input).has_value(), c.accepted) << c.name;
  }
}

TEST(HVXError, DescriptionNamesDomainAndCode) {
  HVXError error("d", 42);
  EXPECT_NE(error.description().find("Domain=d Code=42"), std::string::npos);
  // Without user info there is no description to return, so the optional stays empty.
  EXPECT_FALSE(error.localizedDescription().has_value());
}

}  // namespace
