/*
 * Covers how a Value is made, read, copied and changed. Constructors pick a kind from the C++
 * type, and typed reads give an empty optional or a null pointer when the kind or the range does
 * not fit. A table drives the integer reads, and a fixture with one entry for each kind drives the
 * reads by key. The remaining tests follow shared storage: copies share it until a mutable
 * accessor is used, and assignment and moving must leave the right owner behind.
 */
#include "platform/value/Value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using hvx::Value;
using Kind = hvx::Value::Kind;

namespace {

TEST(Value, LiteralsPickTheirKind) {
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_EQ(Value(nullptr).kind(), Kind::Null);
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  EXPECT_EQ(Value(7).kind(), Kind::Integer);
  EXPECT_EQ(Value(7u).kind(), Kind::Integer);
  EXPECT_EQ(Value(1.5).kind(), Kind::Double);
  EXPECT_EQ(Value(1.5f).kind(), Kind::Double);
  // A character pointer converts to bool by a built-in conversion, which C++ prefers over a
  // user-defined one to a string class, so this needs a constructor that takes the pointer itself.
  EXPECT_EQ(Value("text").kind(), Kind::String) << "a string literal must not become a bool";
  EXPECT_EQ(Value(std::string_view("x")).kind(), Kind::String);
  EXPECT_EQ(Value(hvx::Data{1, 2}).kind(), Kind::Data);
  EXPECT_EQ(Value(hvx::Date{3.5}).kind(), Kind::Date);
  EXPECT_EQ(Value(hvx::Uid{3}).kind(), Kind::Uid);
  EXPECT_EQ(Value(Value::Array{1, "a"}).kind(), Kind::Array);
  EXPECT_EQ(Value(hvx::ValueDictionary{{"a", 1}}).kind(), Kind::Dictionary);
}

// Which integer reads succeed for which stored integer.
struct IntegerCase {
  const char* name;
  Value value;
  // An empty optional in these three fields means that the read must give nothing because the
  // number is out of that type's range.
  std::optional<int64_t> asSigned;
  std::optional<uint64_t> asUnsigned;
  std::optional<int32_t> asInt32;
};

class IntegerReads : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerReads, FollowTheNumber) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(c.value.int64Value(), c.asSigned);
  EXPECT_EQ(c.value.uint64Value(), c.asUnsigned);
  EXPECT_EQ(c.value.as<int32_t>(), c.asInt32);
  EXPECT_EQ(c.value.doubleValue(), std::nullopt) << "an integer is not a double";
}

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();

// The rows sit on the edges of the ranges. 42 fits all three types, 2^63-1 is the last number that
// both 64-bit reads give, 2^63 is left to the unsigned read, and the smallest int64_t to the
// signed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerReads,
    ::testing::Values(
        IntegerCase{"zero", Value(0), 0, 0u, 0},
        IntegerCase{"small_signed", Value(int64_t{42}), 42, 42u, 42},
        IntegerCase{"small_unsigned", Value(uint64_t{42}), 42, 42u, 42},
        IntegerCase{"minus_one", Value(-1), -1, std::nullopt, -1},
        IntegerCase{"int64_max", Value(kInt64Max), kInt64Max, static_cast<uint64_t>(kInt64Max), std::nullopt},
        IntegerCase{"int64_max_as_unsigned", Value(static_cast<uint64_t>(kInt64Max)), kInt64Max,
                    static_cast<uint64_t>(kInt64Max), std::nullopt},
        IntegerCase{"two_to_63", Value(uint64_t{1} << 63), std::nullopt, uint64_t{1} << 63, std::nullopt},
        IntegerCase{"uint64_max", Value(kUint64Max), std::nullopt, kUint64Max, std::nullopt},
        IntegerCase{"int64_min", Value(kInt64Min), kInt64Min, std::nullopt, std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Both have all 64 bits set, so the stored integer must also remember whether it is negative.
TEST(Value, MinusOneAndUint64MaxStayDistinct) {
  EXPECT_NE(Value(-1), Value(kUint64Max));
  EXPECT_EQ(Value(int64_t{5}), Value(uint64_t{5}));
  // 200 taken as a signed 8-bit number would become -56.
  EXPECT_EQ(Value(static_cast<uint8_t>(200)), Value(200LL));
}

TEST(Value, ReadsOfAnotherKindAreAbsent) {
  // The text looks like a number on purpose: reads do not parse strings.
  const Value text("7");
  EXPECT_EQ(text.int64Value(), std::nullopt);
  EXPECT_EQ(text.boolValue(), std::nullopt);
  EXPECT_EQ(text.dataValue(), nullptr);
  EXPECT_EQ(text.arrayValue(), nullptr);
  EXPECT_EQ(text.dictionaryValue(), nullptr);
  EXPECT_EQ(text.find("k"), nullptr) << "not a dictionary";
  EXPECT_EQ(Value(1).boolValue(), std::nullopt) << "integers are not bools";
  EXPECT_EQ(Value(true).int64Value(), std::nullopt);
  EXPECT_EQ(Value(hvx::Uid{2}).uint64Value(), std::nullopt) << "a uid is not an integer";
  EXPECT_EQ(Value(hvx::Date{2}).doubleValue(), std::nullopt) << "a date is not a double";
}

class DictionaryReads : public ::testing::Test {
 protected:
  // Built anew for each test. The key nothing is present and holds null, which lets the tests tell
  // a null entry from a missing one.
  Value record{hvx::ValueDictionary{
      {"name", "alice"},
      {"count", 3},
      {"big", kUint64Max},
      {"ratio", 0.5},
      {"on", true},
      {"token", hvx::Data{0xab}},
      {"when", hvx::Date{10.25}},
      {"slot", hvx::Uid{4}},
      {"list", Value::Array{1, 2}},
      {"nested", hvx::ValueDictionary{{"x", 1}}},
      {"nothing", nullptr},
  }};
};

TEST_F(DictionaryReads, GetGivesTheValueOfTheRightKind) {
  EXPECT_EQ(record.get<std::string>("name"), "alice");
  EXPECT_EQ(record.get<int64_t>("count"), 3);
  // The same stored 3 is read through three integer types; the type it was built from does not
  // limit the reads.
  EXPECT_EQ(record.get<uint64_t>("count"), 3u);
  EXPECT_EQ(record.get<int>("count"), 3);
  EXPECT_EQ(record.get<uint64_t>("big"), kUint64Max);
  EXPECT_EQ(record.get<double>("ratio"), 0.5);
  EXPECT_EQ(record.get<bool>("on"), true);
  EXPECT_EQ(record.get<hvx::Data>("token"), (hvx::Data{0xab}));
  EXPECT_EQ(record.get<hvx::Date>("when"), hvx::Date{10.25});
  EXPECT_EQ(record.get<hvx::Uid>("slot"), hvx::Uid{4});
  EXPECT_EQ(record.get<Value::Array>("list"), (Value::Array{1, 2}));
  // Checked first because the next line dereferences the optional.
  ASSERT_TRUE(record.get<hvx::ValueDictionary>("nested"));
  EXPECT_EQ(record.get<hvx::ValueDictionary>("nested")->find("x")->int64Value(), 1);
  // The optional is filled and holds a null Value; a missing key would give an empty optional,
  // which is not equal to Value().
  EXPECT_EQ(record.get<Value>("nothing"), Value());
}

TEST_F(DictionaryReads, GetIsAbsentForMissingKeysAndOtherKinds) {
  EXPECT_EQ(record.get<std::string>("missing"), std::nullopt);
  EXPECT_EQ(record.get<std::string>("count"), std::nullopt);
  EXPECT_EQ(record.get<int64_t>("name"), std::nullopt);
  EXPECT_EQ(record.get<int64_t>("big"), std::nullopt) << "above 2^63-1 is unsigned only";
  EXPECT_EQ(record.get<bool>("count"), std::nullopt);
  // Cutting the number down to its low 8 bits would give -1, so the range must be checked before
  // narrowing.
  EXPECT_EQ(record.get<int8_t>("big"), std::nullopt);
  EXPECT_EQ(record.get<Value::Array>("nested"), std::nullopt);
}

TEST_F(DictionaryReads, KindAtTellsMissingFromWrongKind) {
  EXPECT_EQ(record.kindAt("missing"), std::nullopt);
  EXPECT_EQ(record.kindAt("name"), Kind::String);
  EXPECT_EQ(record.kindAt("nothing"), Kind::Null);
  EXPECT_EQ(record.kindAt("big"), Kind::Integer);
  // Asking a value that is not a dictionary gives the same answer as a missing key.
  EXPECT_EQ(Value(1).kindAt("name"), std::nullopt);
}

TEST(Value, CopiesShareStorageUntilOneIsChanged) {
  Value original(Value::Array{"a", Value::Array{1, 2}});
  Value copy = original;
  EXPECT_EQ(copy.storageIdentity(), original.storageIdentity());
  // Asking for the mutable array gives copy its own storage before the push, so copy grows to 3
  // elements while original keeps 2.
  copy.mutableArray()->push_back(3);
  EXPECT_NE(copy.storageIdentity(), original.storageIdentity());
  EXPECT_EQ(original.arrayValue()->size(), 2u) << "the original is untouched";
  EXPECT_EQ(copy.arrayValue()->size(), 3u);
  // The inner array is still shared: only the outer storage was copied.
  EXPECT_EQ((*copy.arrayValue())[1].storageIdentity(), (*original.arrayValue())[1].storageIdentity());
}

TEST(Value, MutableDictionaryUnsharesAndKeepsOrder) {
  Value original(hvx::ValueDictionary{{"b", 1}, {"a", 2}});
  Value copy = original;
  // Inserting through the copy must not reach the original, and the unshared dictionary must carry
  // over the order b, a before c is added.
  ASSERT_TRUE(copy.mutableDictionary()->insert("c", 3));
  EXPECT_FALSE(original.dictionaryValue()->contains("c"));
  std::vector<std::string> keys;
  for (const auto& entry : *copy.dictionaryValue()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(Value(1).mutableDictionary(), nullptr);
  EXPECT_EQ(Value(1).mutableArray(), nullptr);
}

TEST(Value, AssigningAChildToItsParentKeepsTheChild) {
  Value parent(Value::Array{Value(Value::Array{"inner"})});
  // The source lives inside storage that parent owns. Assignment must take hold of the child
  // before letting go of the old array, or it would read freed memory.
  parent = (*parent.arrayValue())[0];
  ASSERT_EQ(parent.kind(), Kind::Array);
  EXPECT_EQ(*(*parent.arrayValue())[0].stringValue(), "inner");
  Value other(Value::Array{Value(Value::Array{"deeper"})});
  // Here a temporary copy of the child is made first and then moved in, so the inner storage has a
  // second owner while the outer array is dropped.
  other = Value((*other.arrayValue())[0]);
  EXPECT_EQ(*(*other.arrayValue())[0].stringValue(), "deeper");
}

TEST(Value, MovedFromValueIsNull) {
  Value from("text");
  Value to(std::move(from));
  // A moved-from object may be read here because Value promises a definite state after a move, not
  // just some valid one.
  EXPECT_EQ(from.kind(), Kind::Null);  // NOLINT(bugprone-use-after-move): moved-from Values are null
  EXPECT_EQ(*to.stringValue(), "text");
}

}  // namespace
