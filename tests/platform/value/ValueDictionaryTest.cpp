/*
 * Exercises ValueDictionary as a map that remembers insertion order. Small dictionaries show how
 * insert, set, erase and clear treat present and absent keys, and a large one repeats this with
 * thousands of entries. Order matters when entries are walked or read by position, but not when
 * two dictionaries are compared.
 */
#include "platform/value/ValueDictionary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using hvx::Value;
using hvx::ValueDictionary;

namespace {

std::vector<std::string> keysOf(const ValueDictionary& d) {
  std::vector<std::string> keys;
  for (const auto& entry : d) keys.push_back(entry.first);
  return keys;
}

TEST(ValueDictionary, InsertRefusesAPresentKeyAndChangesNothing) {
  ValueDictionary d;
  EXPECT_TRUE(d.insert("k", 1));
  EXPECT_FALSE(d.insert("k", 2));
  EXPECT_EQ(d.size(), 1u);
  // Still the first value: the refused insert did not overwrite it.
  EXPECT_EQ(d.find("k")->int64Value(), 1);
}

TEST(ValueDictionary, LiteralWithARepeatedKeyIsAProgrammingError) {
  // The extra parentheses keep the preprocessor from splitting the braces at their commas.
  EXPECT_THROW((ValueDictionary{{"a", 1}, {"a", 2}}), std::invalid_argument);
}

TEST(ValueDictionary, SetReplacesInPlaceAndEraseKeepsTheOthersInOrder) {
  ValueDictionary d{{"z", 1}, {"y", 2}, {"x", 3}};
  // A present key keeps its place, so y stays second; the new key w goes to the end.
  d.set("y", "two");
  d.set("w", 4);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"z", "y", "x", "w"}));
  EXPECT_EQ(*d.find("y")->stringValue(), "two");
  EXPECT_TRUE(d.erase("z"));
  EXPECT_FALSE(d.erase("z"));
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"y", "x", "w"}));
  d.clear();
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.find("y"), nullptr);
}

// Past a handful of entries the dictionary keeps a hash index; it must stay right through
// growth, erasure (which renumbers the entries) and shrinking back under the limit.
TEST(ValueDictionary, LargeDictionaryFindsEveryKeyThroughGrowthAndErasure) {
  ValueDictionary d;
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(d.insert("key" + std::to_string(i), i));
  // The value -1 would show up in the lookups below if a refused insert had stored it.
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(d.insert("key" + std::to_string(i), -1));
  for (int i = 0; i < kCount; i += 2) ASSERT_TRUE(d.erase("key" + std::to_string(i)));
  ASSERT_EQ(d.size(), static_cast<size_t>(kCount / 2));
  for (int i = 0; i < kCount; ++i) {
    const Value* found = d.find("key" + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(found, nullptr) << i;
    } else {
      // Stops the test on null, since the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->int64Value(), i);
    }
  }
  // The even keys are gone, so the oldest survivor is key1.
  EXPECT_EQ(d.entryAt(0).first, "key1");
  while (d.size() > 3) d.erase(d.entryAt(0).first);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"key4995", "key4997", "key4999"}));
  // key1 was erased from the front and can come back, while key4997 is among the three left and is
  // refused.
  EXPECT_TRUE(d.insert("key1", 1));
  EXPECT_FALSE(d.insert("key4997", 1));
}

TEST(ValueDictionary, EqualityIgnoresOrder) {
  EXPECT_EQ((ValueDictionary{{"a", 1}, {"b", 2}}), (ValueDictionary{{"b", 2}, {"a", 1}}));
  EXPECT_NE((ValueDictionary{{"a", 1}, {"b", 2}}), (ValueDictionary{{"a", 1}, {"c", 2}}));
  EXPECT_NE((ValueDictionary{{"a", 1}}), (ValueDictionary{{"a", 1}, {"b", 2}}));
}

}  // namespace
