/*
 * Reads fixture files written by plistlib and compares them with values built here in code.
 * expectedKinds builds the value for both the binary and the XML form of one fixture, leaving out
 * or rounding what XML cannot hold. keysOf then checks that the keys come in file order. A second
 * binary fixture holds enough objects to need two-byte references. The values here and the
 * generating script must change together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/value/Value.h"

using hvx::Value;
using hvx::ValueDictionary;

// The files under fixtures/ were written by Python's plistlib (fixtures/make_fixtures.py);
// the values below mirror that script.
namespace {

// A file that cannot be opened is reported by name, but the function still returns, with empty
// data, so the caller's decode runs on that.
hvx::Data readFixture(const std::string& name) {
  std::ifstream in(std::string(HVX_SOURCE_DIR) + "/tests/platform/plist/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return hvx::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The XML fixture holds the date in whole seconds. For the binary one the expected date is
// computed as 730902896789000 microseconds divided by 1e6, giving the double nearest to
// 730902896.789. The data entry holds all 256 byte values once.
Value expectedKinds(bool forXml) {
  hvx::Data bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  Value::Array counting;
  for (int i = 0; i < 20; ++i) counting.emplace_back(i);
  ValueDictionary d{
      {"false", false},
      {"true", true},
      {"zero", 0},
      {"byte", 255},
      {"short", 65535},
      {"word", uint64_t{4294967295}},
      {"int64_max", std::numeric_limits<int64_t>::max()},
      {"minus_one", -1},
      {"int64_min", std::numeric_limits<int64_t>::min()},
      {"two_to_63", uint64_t{1} << 63},
      {"uint64_max", std::numeric_limits<uint64_t>::max()},
      {"pi", 3.141592653589793},
      {"negative_half", -0.5},
      {"ascii", "hello"},
      {"empty_string", ""},
      {"unicode", "gr\u00fc\u00dfe \u2713 \U0001F600"},
      {"long_string", std::string(100, 'x')},
      {"data", bytes},
      {"empty_data", hvx::Data{}},
      // 2024-02-29 12:34:56.789 UTC
      {"date", hvx::Date{forXml ? 730902896.0 : 730902896789000.0 / 1e6}},
      {"empty_array", Value::Array{}},
      {"empty_dict", ValueDictionary{}},
      {"nested", ValueDictionary{{"level1", ValueDictionary{{"level2", Value::Array{1, "two", ValueDictionary{{"three", 3.0}}}}}}}},
      {"repeated", Value::Array{"same", "same", "same"}},
      {"long_array", counting},
  };
  // Added last because keysOf compares order as well, so their place must match the file.
  if (!forXml) {
    d.insert("uid", hvx::Uid{7});
    d.insert("big_uid", hvx::Uid{70000});
  }
  return Value(d);
}

// Lists keys in iteration order, which makes order a check of its own, whatever Value equality
// says about it. The value must be a dictionary.
std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& entry : *v.dictionaryValue()) keys.push_back(entry.first);
  return keys;
}

TEST(PlistFixtures, BinaryFromPlistlibReadsEqualInFileOrder) {
  hvx::PlistDecodeResult result = hvx::BinaryPlistReader::decode(readFixture("kinds.bplist"));
  ASSERT_TRUE(result) << result.error;
  const Value expected = expectedKinds(false);
  EXPECT_EQ(*result.value, expected) << result.value->description();
  EXPECT_EQ(keysOf(*result.value), keysOf(expected));
  EXPECT_EQ(result.value->get<int64_t>("minus_one"), -1);
  // A negative integer asked for as unsigned gives no value instead of wrapping round to 2^64 - 1.
  EXPECT_EQ(result.value->get<uint64_t>("minus_one"), std::nullopt);
  EXPECT_EQ(result.value->get<uint64_t>("uint64_max"), std::numeric_limits<uint64_t>::max());
  // The reader must decode an object that is referenced several times into one storage, so the
  // first and third item have the same identity.
  const Value::Array& repeated = *result.value->find("repeated")->arrayValue();
  EXPECT_EQ(repeated[0].storageIdentity(), repeated[2].storageIdentity()) << "plistlib shares equal strings";
}

TEST(PlistFixturesXml, XmlFromPlistlibReadsEqual) {
  hvx::PlistDecodeResult result = hvx::XmlPlistReader::decode(readFixture("kinds.xml"));
  ASSERT_TRUE(result) << result.error;
  const Value expected = expectedKinds(true);
  EXPECT_EQ(*result.value, expected) << result.value->description();
  EXPECT_EQ(keysOf(*result.value), keysOf(expected));
}

TEST(PlistFixtures, RecordsWithTwoByteReferencesReadEqual) {
  hvx::PlistDecodeResult result = hvx::BinaryPlistReader::decode(readFixture("records.bplist"));
  ASSERT_TRUE(result) << result.error;
  Value::Array records;
  // The 41 * 30 = 1230 values are all different, so there are far more than 255 objects and
  // one-byte references cannot reach them.
  for (int r = 0; r < 41; ++r) {
    ValueDictionary record;
    for (int k = 0; k < 30; ++k) {
      char key[16];
      // Two digits with a leading zero: the keys run from key-00 to key-29, seven bytes with the
      // terminator, well inside the buffer.
      std::snprintf(key, sizeof key, "key-%02d", k);
      record.insert(key, "value-" + std::to_string(r) + "-" + std::to_string(k));
    }
    records.emplace_back(std::move(record));
  }
  EXPECT_EQ(*result.value, Value(records));
}

}  // namespace
