/*
 * Tests the XML plist writer and reader, together through xmlRoundTrip and separately through
 * tables of cases. One table lists values the writer must refuse, the other lists documents with
 * either the value expected or a part of the error text. Nesting helpers build values and
 * documents on both sides of the depth limit of 32. Other tests fix the date rounding, the look of
 * the output and the reading of UTF-16 input.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/plist/XmlPlistReader.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/platform/plist/PlistTestValues.h"
#include "tests/support/MadeWhenRun.h"

using hvx::Value;
using hvx::ValueDictionary;
using hvx::XmlPlistReader;
using hvx::XmlPlistWriter;

namespace {

// The body goes in unescaped, so callers can pass broken markup as well as valid elements.
std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// On a decoding failure the message includes the XML that was written, since the error alone would
// not show what the reader saw. The marker strings returned after a failure let the caller's
// comparison go on without an absent value.
Value xmlRoundTrip(const Value& v) {
  hvx::PlistEncodeResult encoded = XmlPlistWriter::encode(v);
  EXPECT_TRUE(encoded) << encoded.error;
  if (!encoded) return Value("encode failed");
  hvx::PlistDecodeResult decoded = XmlPlistReader::decode(*encoded.bytes);
  EXPECT_TRUE(decoded) << decoded.error << "\n" << std::string(encoded.bytes->begin(), encoded.bytes->end());
  return decoded ? *decoded.value : Value("decode failed");
}

TEST(XmlPlist, EveryKindXmlHoldsRoundTrips) {
  Value v = plisttest::pythonValue();
  ValueDictionary& d = *v.mutableDictionary();
  // Uids have no XML form and would make the whole encode fail.
  d.erase("uid");
  d.erase("big_uid");
  d.set("date", hvx::Date{730902896});  // whole seconds
  // The reader drops white space between elements, but inside a string it is content and must come
  // back unchanged.
  d.insert("whitespace_only", "  \n\t ");
  d.insert("edges", "  leading and trailing  ");
  // An XML parser turns a raw carriage return into a line feed, so these survive only if written
  // as character references.
  d.insert("carriage_return", "a\r\nb\rc");
  // Besides the usual escapes this holds "]]>", a sequence XML does not allow in plain character
  // data.
  d.insert("markup", "<dict> & </dict> \"quoted\" 'single' ]]>");
  d.insert("nan", std::numeric_limits<double>::quiet_NaN());
  d.insert("infinity", -std::numeric_limits<double>::infinity());
  // The smallest positive double. Writing too few digits, or reading it as an underflow, would
  // lose it.
  d.insert("tiny", 5e-324);
  d.insert("long_data", hvx::Data(1000, 0x5c));
  const Value back = xmlRoundTrip(v);
  EXPECT_EQ(back, v) << back.description();
  EXPECT_EQ(back.get<int64_t>("int64_min"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back.get<uint64_t>("uint64_max"), std::numeric_limits<uint64_t>::max());
}

TEST(XmlPlist, DatesAreWrittenAsWholeSecondsRoundedDown) {
  // The negative date tells rounding down from cutting off the fraction: -0.25 must become -1,
  // where truncation would give 0. In the same way 10.75 becomes 10.
  const Value back = xmlRoundTrip(Value(Value::Array{hvx::Date{10.75}, hvx::Date{-0.25}}));
  EXPECT_EQ(back, Value(Value::Array{hvx::Date{10}, hvx::Date{-1}}));
  // Copies the bytes out, as the encode result is a temporary that ends with this statement. Half
  // a second rounds down to 0, which is the reference date itself, the start of 2001 in UTC.
  const auto text = *XmlPlistWriter::encode(Value(hvx::Date{0.5})).bytes;
  EXPECT_NE(std::string(text.begin(), text.end()).find("<date>2001-01-01T00:00:00Z</date>"), std::string::npos);
}

TEST(XmlPlist, OutputIsPlainStandardXml) {
  const auto bytes = *XmlPlistWriter::encode(Value(ValueDictionary{{"k", 1}, {"e", ""}})).bytes;
  const std::string text(bytes.begin(), bytes.end());
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">", 0), 0u) << text;
  EXPECT_EQ(text.find("DOCTYPE"), std::string::npos);
  EXPECT_NE(text.find("<key>k</key>"), std::string::npos);
  EXPECT_NE(text.find("<integer>1</integer>"), std::string::npos);
}

struct RefusedWriteCase {
  const char* name;
  // Called as value() inside the test. A case can give a finished value or, through later, a
  // lambda that builds it, as the 100000-deep case does.
  hvx::test::MadeWhenRun<Value> value;
  // A part of the error text, so the test shows that the value was refused for the intended cause
  // and not for some other.
  const char* reason;
};

class XmlRefusedWrite : public ::testing::TestWithParam<RefusedWriteCase> {};

TEST_P(XmlRefusedWrite, IsACleanError) {
  hvx::PlistEncodeResult encoded = XmlPlistWriter::encode(GetParam().value());
  ASSERT_FALSE(encoded);
  EXPECT_NE(encoded.error.find(GetParam().reason), std::string::npos) << encoded.error;
}

// Counts containers only: the integer in the middle adds no level, so xmlPlistNested(32) is 32
// arrays and just within the limit.
Value xmlPlistNested(int depth) {
  Value v(1);
  for (int i = 0; i < depth; ++i) v = Value(Value::Array{v});
  return v;
}

// The noncharacter case is U+FFFF, which is valid UTF-8 but excluded by XML, so it needs a
// different error from the not_utf8 case. A date of 1e15 seconds lies more than 31 million years
// ahead, far beyond a four-digit year. The string with a NUL gives its length, 3, so that the NUL
// is part of the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlRefusedWrite,
    ::testing::Values(
        RefusedWriteCase{"null", Value(), "null has no XML form"},
        RefusedWriteCase{"null_inside", Value(ValueDictionary{{"a", Value::Array{1, nullptr}}}), "null has no XML form"},
        RefusedWriteCase{"uid", Value(hvx::Uid{1}), "uid has no XML form"},
        RefusedWriteCase{"control_character", Value("bell\x07"), "control character"},
        RefusedWriteCase{"nul_character", Value(std::string("a\0b", 3)), "control character"},
        RefusedWriteCase{"control_character_in_key", Value(ValueDictionary{{"k\x01", 1}}), "key"},
        RefusedWriteCase{"not_utf8", Value("\xff"), "not UTF-8"},
        RefusedWriteCase{"noncharacter", Value("\xef\xbf\xbf"), "cannot hold"},
        RefusedWriteCase{"date_out_of_range", Value(hvx::Date{1e15}), "years 0000 to 9999"},
        RefusedWriteCase{"date_nan", Value(hvx::Date{std::numeric_limits<double>::quiet_NaN()}), "years"},
        RefusedWriteCase{"nested_33", xmlPlistNested(33), "deeper than 32"},
        RefusedWriteCase{"nested_100000", hvx::test::later([] { return xmlPlistNested(100000); }), "deeper than 32"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The accepting side of the limit, paired with nested_33 in the table above.
TEST(XmlPlist, NestedThirtyTwoIsFine) { EXPECT_EQ(xmlRoundTrip(xmlPlistNested(32)), xmlPlistNested(32)); }

struct ReadCase {
  const char* name;
  // Text handed to the reader, given directly or built by a lambda through later.
  hvx::test::MadeWhenRun<std::string> xml;
  std::optional<Value> value;  // absent: refused
  const char* reason;          // a part of the error text when refused
};

class XmlRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(XmlRead, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  // Whatever xml() returns lives at least until this statement ends, which covers the decode call.
  // The result is used afterwards, so it must not refer back to the text.
  hvx::PlistDecodeResult result = XmlPlistReader::decode(std::string_view(c.xml()));
  if (c.value) {
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(*result.value, *c.value) << result.value->description();
  } else {
    // The description is evaluated only when the assertion fails, which is just when a value is
    // present to describe.
    ASSERT_FALSE(result) << result.value->description();
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  }
}

// The innermost array is empty, so depth counts exactly the arrays written. deepXml(1) gives one
// empty array.
std::string deepXml(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<array>";
  for (int i = 0; i < depth; ++i) s += "</array>";
  return wrap(s);
}

// Each entity after the first repeats the one before it ten times. With a at 10 characters, b is
// 100, and i would reach 10^9 if expanded. The expected value is the literal reference "&i;", so
// the reader must leave it as text.
const char* kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"aaaaaaaaaa\">\n"
    "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
    "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
    "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
    "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">\n]>\n"
    "<plist><string>&i;</string></plist>";

// Refers to a local file. The expected value is the reference "&x;" itself, which shows that no
// file content got into the string.
const char* kExternalEntity =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
    "<plist><string>&x;</string></plist>";

// Accepted documents come first, with an empty reason, then the refused ones. Several pairs mark
// an exact edge: 18446744073709551615 is the largest uint64 and one more is refused, and likewise
// one below the smallest int64. In base64, AAEC gives 0, 1, 2 and /w gives 0xff with or without
// padding, but a fifth digit in AAAAA carries only six bits and makes no byte. Two keys in a row
// report an unknown element because the second stands where a value belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlRead,
    ::testing::Values(
        ReadCase{"bare_minimum", "<plist><true/></plist>", Value(true), ""},
        ReadCase{"whitespace_and_comments", wrap("\n <!-- c -->\n <dict>\n  <key>a</key>\n  <!-- c -->\n  <integer> 5 </integer>\n </dict>\n"),
                 Value(ValueDictionary{{"a", 5}}), ""},
        ReadCase{"empty_containers", wrap("<array><dict/><dict>\n</dict><array> </array></array>"),
                 Value(Value::Array{ValueDictionary{}, ValueDictionary{}, Value::Array{}}), ""},
        ReadCase{"string_forms", wrap("<array><string/><string></string><string> </string><string>a<![CDATA[<b>]]>c</string></array>"),
                 Value(Value::Array{"", "", " ", "a<b>c"}), ""},
        ReadCase{"escapes", wrap("<string>&lt;&amp;&gt;&quot;&apos;&#233;&#x1F600;&#13;</string>"),
                 Value("<&>\"'\u00e9\U0001F600\r"), ""},
        ReadCase{"hex_integer", wrap("<integer>0x1F</integer>"), Value(31), ""},
        ReadCase{"plus_integer", wrap("<integer>+7</integer>"), Value(7), ""},
        ReadCase{"largest_unsigned", wrap("<integer>18446744073709551615</integer>"),
                 Value(std::numeric_limits<uint64_t>::max()), ""},
        ReadCase{"smallest_signed", wrap("<integer>-9223372036854775808</integer>"),
                 Value(std::numeric_limits<int64_t>::min()), ""},
        ReadCase{"reals", wrap("<array><real>1</real><real>-2.5e3</real><real>+0.5</real><real>nan</real><real>inf</real><real>-inf</real></array>"),
                 Value(Value::Array{1.0, -2500.0, 0.5, std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}),
                 ""},
        ReadCase{"short_dates", wrap("<array><date>2001-01-02Z</date><date> 2001-01-01T00:01:00Z </date></array>"),
                 Value(Value::Array{hvx::Date{86400}, hvx::Date{60}}), ""},
        ReadCase{"data_with_whitespace", wrap("<data>\n\tAAEC\n\t/w==\n</data>"), Value(hvx::Data{0, 1, 2, 0xff}), ""},
        ReadCase{"data_without_padding", wrap("<data>AAEC/w</data>"), Value(hvx::Data{0, 1, 2, 0xff}), ""},
        ReadCase{"doctype_is_skipped", "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"http://127.0.0.1:9/x.dtd\"><plist><integer>1</integer></plist>",
                 Value(1), ""},
        ReadCase{"internal_entities_are_not_expanded", kBillionLaughs, Value("&i;"), ""},
        ReadCase{"external_entity_is_not_fetched", kExternalEntity, Value("&x;"), ""},
        ReadCase{"nested_32", deepXml(32), [] {
                   // Starts from one empty array and wraps it 31 times, which makes the 32 levels
                   // of deepXml(32). The helper xmlPlistNested would not match, as it has an
                   // integer in the middle.
                   Value v(Value::Array{});
                   for (int i = 1; i < 32; ++i) v = Value(Value::Array{v});
                   return v;
                 }(),
                 ""},
        ReadCase{"nested_33", deepXml(33), std::nullopt, "deeper than 32"},
        ReadCase{"nested_100000", hvx::test::later([] { return deepXml(100000); }), std::nullopt, "deeper than 32"},
        ReadCase{"not_xml", "bplist00", std::nullopt, "XML property list"},
        ReadCase{"empty", "", std::nullopt, "XML property list"},
        ReadCase{"unclosed", "<plist><dict>", std::nullopt, "at offset"},
        ReadCase{"root_not_plist", "<dict/>", std::nullopt, "not <plist>"},
        ReadCase{"plist_empty", "<plist> </plist>", std::nullopt, "no value"},
        ReadCase{"plist_with_two_values", wrap("<true/><false/>"), std::nullopt, "more than one"},
        ReadCase{"plist_with_text", wrap("hello<true/>"), std::nullopt, "text directly"},
        ReadCase{"unknown_element", wrap("<set/>"), std::nullopt, "unknown element <set>"},
        ReadCase{"key_outside_a_dictionary", wrap("<key>a</key>"), std::nullopt, "unknown element <key>"},
        ReadCase{"dictionary_value_without_key", wrap("<dict><string>a</string></dict>"), std::nullopt,
                 "where a <key> belongs"},
        ReadCase{"dictionary_key_without_value", wrap("<dict><key>a</key></dict>"), std::nullopt, "has no value"},
        ReadCase{"dictionary_two_keys_in_a_row", wrap("<dict><key>a</key><key>b</key><true/></dict>"), std::nullopt,
                 "unknown element <key>"},
        ReadCase{"dictionary_duplicate_key", wrap("<dict><key>a</key><true/><key>a</key><false/></dict>"),
                 std::nullopt, "twice"},
        ReadCase{"text_in_an_array", wrap("<array>x<true/></array>"), std::nullopt, "text between"},
        ReadCase{"element_in_a_string", wrap("<string>a<b/></string>"), std::nullopt, "holds an element"},
        ReadCase{"text_in_true", wrap("<true>yes</true>"), std::nullopt, "holds text"},
        ReadCase{"integer_letters", wrap("<integer>12a</integer>"), std::nullopt, "not an integer"},
        ReadCase{"integer_empty", wrap("<integer/>"), std::nullopt, "not an integer"},
        ReadCase{"integer_double_sign", wrap("<integer>--1</integer>"), std::nullopt, "not an integer"},
        ReadCase{"integer_too_large", wrap("<integer>18446744073709551616</integer>"), std::nullopt, "not an integer"},
        ReadCase{"integer_too_small", wrap("<integer>-9223372036854775809</integer>"), std::nullopt, "not an integer"},
        ReadCase{"integer_fraction", wrap("<integer>1.5</integer>"), std::nullopt, "not an integer"},
        ReadCase{"real_letters", wrap("<real>one</real>"), std::nullopt, "not a number"},
        ReadCase{"real_out_of_range", wrap("<real>1e999</real>"), std::nullopt, "not a number"},
        ReadCase{"date_with_offset", wrap("<date>2001-01-01T00:00:00+01:00</date>"), std::nullopt, "not an ISO-8601"},
        ReadCase{"date_invalid_day", wrap("<date>2001-02-30T00:00:00Z</date>"), std::nullopt, "not an ISO-8601"},
        ReadCase{"data_bad_character", wrap("<data>AA*A</data>"), std::nullopt, "not base64"},
        ReadCase{"data_one_digit_over", wrap("<data>AAAAA</data>"), std::nullopt, "not base64"},
        ReadCase{"data_padding_in_the_middle", wrap("<data>AA==AAAA</data>"), std::nullopt, "not base64"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(XmlPlist, ReadsBytesInUtf16WithAByteOrderMark) {
  // The first two bytes are the little-endian byte order mark. The text has no XML declaration, so
  // the mark is its only statement of the encoding.
  std::vector<uint8_t> utf16{0xff, 0xfe};
  // An ASCII character becomes its own byte followed by a zero, low byte first.
  for (char c : std::string("<plist><string>")) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
  // U+00E9 is a single UTF-16 unit here, where UTF-8 needs two bytes, so a reader that skipped the
  // conversion would not produce the expected string.
  utf16.insert(utf16.end(), {0xe9, 0x00});
  for (char c : std::string("</string></plist>")) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
  // Passed as a byte span, not as text like the table cases, so the reader has to work out the
  // encoding from the bytes.
  hvx::PlistDecodeResult result = XmlPlistReader::decode(std::span<const uint8_t>(utf16));
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(*result.value, Value("\u00e9"));
}

}  // namespace
