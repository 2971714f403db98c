/*
 * Checks the binary plist writer and reader against each other, and the writer's bytes against
 * fixed expectations. Most tests pass a value through roundTrip, which encodes it, decodes the
 * bytes and hands back the result for comparison. Two parameterized suites run a table of values:
 * one compares whole round trips, the other compares the first object's bytes. The remaining tests
 * cover key order, shared storage, wide references, and the limits on depth, expansion and string
 * encoding that make the writer refuse a value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "tests/platform/plist/PlistTestValues.h"

using hvx::BinaryPlistReader;
using hvx::BinaryPlistWriter;
using hvx::Value;
using hvx::ValueDictionary;

namespace {

// Uses EXPECT and explicit returns because gtest's ASSERT macros cannot be used in a function that
// returns a value. After a failure the caller gets a marker string, so its own comparison normally
// fails as well instead of dereferencing an absent result.
Value roundTrip(const Value& v) {
  hvx::PlistEncodeResult encoded = BinaryPlistWriter::encode(v);
  EXPECT_TRUE(encoded) << encoded.error;
  if (!encoded) return Value("encode failed");
  hvx::PlistDecodeResult decoded = BinaryPlistReader::decode(*encoded.bytes);
  EXPECT_TRUE(decoded) << decoded.error;
  return decoded ? *decoded.value : Value("decode failed");
}

struct KindCase {
  const char* name;
  Value value;
};

class BinaryRoundTrip : public ::testing::TestWithParam<KindCase> {};

// The kind and both integer views are compared besides the value, so a change of type or
// signedness is caught even if equality would accept it. The nan case also relies on Value
// treating NaN as equal to itself, which plain doubles do not.
TEST_P(BinaryRoundTrip, ReadsBackEqualAndOfTheSameKind) {
  const Value& v = GetParam().value;
  const Value back = roundTrip(v);
  EXPECT_EQ(back, v) << back.description();
  EXPECT_EQ(back.kind(), v.kind());
  EXPECT_EQ(back.int64Value(), v.int64Value());
  EXPECT_EQ(back.uint64Value(), v.uint64Value());
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The edge cases sit just past a width: 256 no longer fits one byte, 65536 two, 2^32 four, and
// 2^63 no longer fits int64. The string with a NUL passes its length, 3, since a C string would
// end after "a". The lambda turns each name into a test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BinaryRoundTrip,
    ::testing::Values(
        KindCase{"null", Value()}, KindCase{"true", Value(true)}, KindCase{"false", Value(false)},
        KindCase{"zero", Value(0)}, KindCase{"minus_one", Value(-1)},
        KindCase{"int64_min", Value(std::numeric_limits<int64_t>::min())},
        KindCase{"int64_max", Value(std::numeric_limits<int64_t>::max())},
        KindCase{"two_to_63", Value(uint64_t{1} << 63)},
        KindCase{"uint64_max", Value(std::numeric_limits<uint64_t>::max())}, KindCase{"byte_edge", Value(256)},
        KindCase{"short_edge", Value(65536)}, KindCase{"word_edge", Value(uint64_t{1} << 32)},
        KindCase{"double", Value(0.1)}, KindCase{"negative_zero", Value(-0.0)}, KindCase{"nan", Value(kNaN)},
        KindCase{"infinity", Value(std::numeric_limits<double>::infinity())},
        KindCase{"date_fraction", Value(hvx::Date{123.456789})}, KindCase{"date_negative", Value(hvx::Date{-0.001})},
        KindCase{"ascii", Value("plain")}, KindCase{"empty_string", Value("")},
        KindCase{"string_with_nul", Value(std::string("a\0b", 3))}, KindCase{"unicode", Value("\u00e9\U0001F600")},
        KindCase{"long_unicode", Value(std::string(40, 'a') + "\u00e9")}, KindCase{"data", Value(hvx::Data(300, 7))},
        KindCase{"empty_data", Value(hvx::Data{})}, KindCase{"uid", Value(hvx::Uid{3})},
        KindCase{"uid_wide", Value(hvx::Uid{std::numeric_limits<uint64_t>::max()})},
        KindCase{"empty_array", Value(Value::Array{})}, KindCase{"empty_dictionary", Value(ValueDictionary{})},
        KindCase{"nested_empties", Value(Value::Array{Value::Array{}, ValueDictionary{{"e", ValueDictionary{}}}})},
        KindCase{"every_kind", plisttest::everyKind()}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The integer forms other readers expect: 1, 2, 4, 8 bytes by size, 8 signed for negatives,
// 16 bytes for unsigned values above 2^63-1. A top-level scalar is object 0, right after the
// header.
struct IntegerFormCase {
  const char* name;
  Value value;
  // Expected bytes from the object's marker onwards. It may be only a beginning: long_count lists
  // just the first of its fifteen letters.
  hvx::Data object;
};

class BinaryIntegerForm : public ::testing::TestWithParam<IntegerFormCase> {};

TEST_P(BinaryIntegerForm, WritesTheStandardForm) {
  hvx::PlistEncodeResult encoded = BinaryPlistWriter::encode(GetParam().value);
  ASSERT_TRUE(encoded) << encoded.error;
  const hvx::Data& bytes = *encoded.bytes;
  const hvx::Data& expected = GetParam().object;
  // Eight bytes of header come before the object and a 32-byte trailer ends the file. Checking the
  // size first keeps the iterator range below inside the buffer.
  ASSERT_GE(bytes.size(), 8 + expected.size() + 32);
  EXPECT_EQ(hvx::Data(bytes.begin() + 8, bytes.begin() + 8 + static_cast<long>(expected.size())), expected);
}

// In an integer marker the low four bits are the exponent of the byte count: 0x12 means 2^2 = 4
// bytes, 0x14 means 16. In long_count the low bits of 0x5f are all set, so the count follows as an
// integer object of its own, 0x10 0x0f = 15.
INSTANTIATE_TEST_SUITE_P(
    Forms, BinaryIntegerForm,
    ::testing::Values(
        IntegerFormCase{"one_byte", Value(255), {0x10, 0xff}},
        IntegerFormCase{"two_bytes", Value(256), {0x11, 0x01, 0x00}},
        IntegerFormCase{"four_bytes", Value(uint64_t{0xffffffff}), {0x12, 0xff, 0xff, 0xff, 0xff}},
        IntegerFormCase{"eight_bytes", Value(uint64_t{1} << 32), {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
        IntegerFormCase{"negative", Value(-2), {0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
        IntegerFormCase{"unsigned_above_int64",
                        Value(std::numeric_limits<uint64_t>::max()),
                        {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        IntegerFormCase{"null_marker", Value(), {0x00}},
        IntegerFormCase{"uid_one_byte", Value(hvx::Uid{5}), {0x80, 0x05}},
        IntegerFormCase{"utf16", Value("\u00e9"), {0x61, 0x00, 0xe9}},
        IntegerFormCase{"long_count", Value(std::string(15, 'a')), {0x5f, 0x10, 0x0f, 'a'}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(BinaryPlist, DictionaryOrderSurvives) {
  ValueDictionary d;
  // The keys are deliberately unsorted, so a writer or reader that sorted them would fail.
  for (const char* key : {"zeta", "alpha", "mu", "beta", "omega", "a", "b", "c", "d", "e"}) d.insert(key, key);
  const Value back = roundTrip(Value(d));
  std::vector<std::string> keys;
  for (const auto& entry : *back.dictionaryValue()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mu", "beta", "omega", "a", "b", "c", "d", "e"}));
}

TEST(BinaryPlist, SharedStorageIsWrittenOnceAndReadBackShared) {
  const Value payload(hvx::Data(4096, 0xaa));
  const Value inner(ValueDictionary{{"payload", payload}});
  const Value top(Value::Array{inner, inner, inner, "same", "same"});
  hvx::PlistEncodeResult encoded = BinaryPlistWriter::encode(top);
  ASSERT_TRUE(encoded);
  // One payload takes 4096 bytes and the rest must fit in 200; a second copy would push the size
  // past 8192.
  EXPECT_LT(encoded.bytes->size(), 4096u + 200) << "the payload is written once";
  hvx::PlistDecodeResult decoded = BinaryPlistReader::decode(*encoded.bytes);
  ASSERT_TRUE(decoded) << decoded.error;
  EXPECT_EQ(*decoded.value, top);
  const Value::Array& items = *decoded.value->arrayValue();
  EXPECT_EQ(items[0].storageIdentity(), items[2].storageIdentity()) << "decoded once, shared";
  // Writing through a copy of the decoded value must detach it, although the three items share one
  // storage.
  Value changed = *decoded.value;
  changed.mutableArray()->at(0).mutableDictionary()->set("payload", 1);
  EXPECT_EQ(*(*decoded.value->arrayValue())[1].find("payload"), payload) << "the shared copies are untouched";
}

// Past 255 and 65,535 objects the references and offsets take wider forms.
TEST(BinaryPlist, LargeArraysUseWiderReferencesAndOffsets) {
  for (int count : {300, 70000}) {
    Value::Array items;
    // The strings are all different, so merging equal ones cannot lower the object count: 300
    // strings and the array make 301 objects.
    for (int i = 0; i < count; ++i) items.emplace_back("item " + std::to_string(i));
    const Value v(std::move(items));
    EXPECT_EQ(roundTrip(v), v) << count;
  }
}

// A container at the top is depth 1; 32 are allowed, 33 refused, in both directions.
Value nested(int depth) {
  Value v("leaf");
  // Dictionaries and arrays alternate, starting with a dictionary around the leaf, so the depth
  // count is tested across both container kinds.
  for (int i = 0; i < depth; ++i) v = i % 2 ? Value(Value::Array{v}) : Value(ValueDictionary{{"k", v}});
  return v;
}

TEST(BinaryPlist, DepthLimitIs32OnWrite) {
  EXPECT_EQ(roundTrip(nested(32)), nested(32));
  hvx::PlistEncodeResult tooDeep = BinaryPlistWriter::encode(nested(33));
  EXPECT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error.find("deeper than 32"), std::string::npos) << tooDeep.error;
  EXPECT_FALSE(BinaryPlistWriter::encode(nested(100000))) << "a deep value built by code is a clean error";
}

TEST(BinaryPlist, SharedSubtreeTooDeepWhereItIsReusedIsRefused) {
  const Value deep = nested(20);
  const Value top(Value::Array{deep, nested(12), Value::Array{nested(12)}});
  EXPECT_TRUE(BinaryPlistWriter::encode(top));
  // The same subtree is reached twice: directly at depth 2, ending at 21, and under twelve more
  // arrays, ending at 1 + 12 + 20 = 33. Skipping the depth check for an object already seen would
  // miss the second path.
  Value reused = deep;
  for (int i = 0; i < 12; ++i) reused = Value(Value::Array{reused});
  EXPECT_FALSE(BinaryPlistWriter::encode(Value(Value::Array{deep, reused}))) << "33 deep on its second path";
}

TEST(BinaryPlist, WriterRefusesWhatTheReaderWouldExpandTooFar) {
  Value v("x");
  for (int i = 0; i < 25; ++i) v = Value(Value::Array{v, v});  // 2^25 leaves, a few objects
  hvx::PlistEncodeResult encoded = BinaryPlistWriter::encode(v);
  EXPECT_FALSE(encoded);
  EXPECT_NE(encoded.error.find("expanded"), std::string::npos) << encoded.error;
  hvx::PlistLimits generous;
  // Fully expanded, the value has 2^25 leaves and 2^25 - 1 arrays, just under 2^26 values, so a
  // limit of 2^27 admits it.
  generous.maxExpandedValues = uint64_t{1} << 27;
  EXPECT_TRUE(BinaryPlistWriter::encode(v, generous));
}

TEST(BinaryPlist, StringThatIsNotUtf8IsRefused) {
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, the
  // surrogate U+D800, an overlong NUL, and U+110000, one past the last code point.
  for (const char* text : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80"}) {
    hvx::PlistEncodeResult encoded = BinaryPlistWriter::encode(Value(ValueDictionary{{"k", text}}));
    EXPECT_FALSE(encoded) << text;
    EXPECT_NE(encoded.error.find("UTF-8"), std::string::npos);
  }
  EXPECT_FALSE(BinaryPlistWriter::encode(Value(ValueDictionary{{"\xff", 1}}))) << "keys too";
}

}  // namespace
