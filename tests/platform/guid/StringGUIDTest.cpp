#include "platform/guid/StringGUID.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/runtime/Random.h"

namespace {

class StringGUIDTest : public ::testing::Test {
 protected:
  // The seed is shared state of the random source, so a fixed one must not carry over into later
  // tests.
  void TearDown() override { platform::Random::reseedFromEntropy(); }
};

// XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX, upper-case hex, Y one of 8, 9, A, B.
bool isUpperCaseVersion4(const std::string& guid) {
  // Comes first because the final check reads positions 14 and 19 directly.
  if (guid.size() != 36) return false;
  for (size_t i = 0; i < guid.size(); ++i) {
    const char c = guid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Position 14 holds the version and position 19 the variant, whose two top bits are 10 and so
  // allow just 8, 9, A and B.
  return guid[14] == '4' && std::string("89AB").find(guid[19]) != std::string::npos;
}

TEST_F(StringGUIDTest, IsAnUpperCaseVersion4UUID) {
  for (int i = 0; i < 200; ++i) {
    std::string guid = StringGUID();
    ASSERT_TRUE(isUpperCaseVersion4(guid)) << guid;
  }
  EXPECT_FALSE(isUpperCaseVersion4("0a1b2c3d-0000-4000-8000-000000000000")) << "the check itself refuses lower case";
}

TEST_F(StringGUIDTest, SeededRandomGivesTheSameSequence) {
  platform::Random::seed(42);
  std::string first = StringGUID();
  std::string second = StringGUID();
  platform::Random::seed(42);
  EXPECT_EQ(StringGUID(), first);
  EXPECT_EQ(StringGUID(), second);
  EXPECT_NE(first, second);
}

TEST_F(StringGUIDTest, DrawsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(StringGUID());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
