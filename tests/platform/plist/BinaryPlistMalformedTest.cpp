/*
 * Feeds the binary property list reader hand-built files and checks that it refuses the bad ones
 * with a fitting reason and decodes the unusual but valid ones to the expected value. Small
 * helpers turn lists of raw object bytes into whole files through BinaryPlistBuilder, where a case
 * can also falsify a trailer field or an offset. Two parameterised suites run the tables of
 * refused and accepted inputs. The last tests tighten a limit, then cut and alter a real encoded
 * file byte by byte.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "tests/platform/plist/BinaryPlistBuilder.h"
#include "tests/platform/plist/PlistTestValues.h"
#include "tests/support/MadeWhenRun.h"

using hvx::BinaryPlistReader;
using hvx::Data;
using plisttest::BinaryPlistBuilder;

namespace {

// One object list with the defaults (1-byte offsets and references, top object 0).
Data file(std::vector<Data> objects) {
  BinaryPlistBuilder b;
  b.objects = std::move(objects);
  return b.build();
}

// adjust runs after the objects are in place and before build, so it can override what build would
// otherwise derive, such as the object count.
Data withBuilder(std::vector<Data> objects, const std::function<void(BinaryPlistBuilder&)>& adjust) {
  BinaryPlistBuilder b;
  b.objects = std::move(objects);
  adjust(b);
  return b.build();
}

// Object 0 is an array (0xa2, two references) of objects 1 and 2: the one-byte integer 7 and the
// ASCII string "x".
Data valid() { return file({{0xa2, 0x01, 0x02}, {0x10, 0x07}, {0x51, 'x'}}); }

// Arrays 0..n-1, each holding the next; the last holds a string.
Data chain(size_t containers) {
  BinaryPlistBuilder b;
  // Two-byte references stop at 65,535, while the longest chain refers to object 100,000. Its
  // offsets pass 500,000, as each array takes 5 bytes, so they need the wide form too.
  b.refSize = 4;
  b.offsetSize = 4;
  for (size_t i = 0; i < containers; ++i) {
    Data array{0xa1};
    // Object i refers to i + 1, so the last array, at containers - 1, points at the string pushed
    // after the loop.
    BinaryPlistBuilder::appendBigEndian(array, i + 1, 4);
    b.objects.push_back(array);
  }
  b.objects.push_back({0x51, 'x'});
  return b.build();
}

// 31 arrays that each reference the next twice, over a string: 2^32 values once expanded.
Data doublingChain() {
  std::vector<Data> objects;
  // With 31 levels the nesting stays under the limit of 32, so the refusal has to come from
  // counting expanded values. The objects take 31 * 3 + 2 = 95 bytes after the 8-byte header, so
  // one-byte offsets still reach them.
  for (uint8_t i = 0; i < 31; ++i) objects.push_back({0xa2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  objects.push_back({0x51, 'x'});
  return file(objects);
}

// One 64 KiB data object referenced 2,000 times: 128 MiB of payload once expanded.
Data sharedPayload() {
  BinaryPlistBuilder b;
  b.refSize = 1;
  // The payload starts at 8 + 4 + 2000 = 2012, beyond what a one-byte offset can hold.
  b.offsetSize = 4;
  // 0xaf says that the count follows as an integer object: 0x11 marks two bytes, and 0x07d0 is
  // 2000.
  Data array{0xaf, 0x11, 0x07, 0xd0};
  array.insert(array.end(), 2000, 0x01);
  // The same form for data: 0x12 marks a four-byte count, 0x00010000 = 65536. Expanded, 2000 *
  // 65536 is 131,072,000 bytes.
  Data payload{0x4f, 0x12, 0x00, 0x01, 0x00, 0x00};
  payload.insert(payload.end(), 65536, 0x5a);
  b.objects = {array, payload};
  return b.build();
}

struct MalformedCase {
  const char* name;
  // Holds the bytes or, through later, a function that makes them when the test calls bytes(),
  // which keeps the large inputs from being built along with the table.
  hvx::test::MadeWhenRun<Data> bytes;
  const char* reason;  // a part of the error text
};

class MalformedBinary : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedBinary, IsACleanError) {
  const MalformedCase& c = GetParam();
  hvx::PlistDecodeResult result = BinaryPlistReader::decode(c.bytes());
  // The message dereferences result.value, which works because it is evaluated just when the
  // assertion fails, that is, when a value was decoded.
  ASSERT_FALSE(result) << result.value->description();
  // Matching the reason shows that the intended check fired, and not another one that happens to
  // refuse the same bytes.
  EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
}

const uint8_t kMax8[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// marker must end in the nibble f, which announces a separate count. 0x13 then marks eight bytes,
// all 0xff: 2^64 - 1 unsigned or -1 signed, so scaling the count by an element size or adding it
// to a position would wrap.
Data hugeCount(uint8_t marker) {
  Data object{marker, 0x13};
  object.insert(object.end(), kMax8, kMax8 + 8);
  return object;
}

// Rows built from a lone {0x08} put it at offset 8 and the table at 9, so offset 9 is the first
// one too far. The bad offset 200 belongs to an object that nothing refers to and is refused all
// the same. The UTF-16 count 0x8000000000000001 doubles to 2 in 64 bits, so a wrapped byte length
// would look small enough. Dictionaries list their key references first, then the values: {0xd2,
// 1, 2, 3, 3} has keys 1 and 2, both with value 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedBinary,
    ::testing::Values(
        MalformedCase{"empty", Data{}, "too short"},
        MalformedCase{"header_only", Data{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, "too short"},
        MalformedCase{"wrong_magic", withBuilder({{0x08}}, [](auto& b) { b.magic = "bplist99"; }), "header"},
        MalformedCase{"offset_size_zero", withBuilder({{0x08}}, [](auto& b) { b.offsetSize = 0; }), "offset size"},
        MalformedCase{"offset_size_nine", withBuilder({{0x08}}, [](auto& b) { b.offsetSize = 9; }), "offset size"},
        MalformedCase{"reference_size_zero", withBuilder({{0x08}}, [](auto& b) { b.refSize = 0; }), "reference size"},
        MalformedCase{"no_objects", withBuilder({{0x08}}, [](auto& b) { b.objectCount = 0; }), "no objects"},
        MalformedCase{"top_out_of_range", withBuilder({{0x08}}, [](auto& b) { b.top = 1; }), "top object"},
        MalformedCase{"offset_table_in_header", withBuilder({{0x08}}, [](auto& b) { b.offsetTableStart = 4; }),
                      "offset table"},
        MalformedCase{"offset_table_past_the_end",
                      withBuilder({{0x08}}, [](auto& b) { b.offsetTableStart = 0xffffffffffffff00; }), "offset table"},
        MalformedCase{"object_count_overflows_the_table",
                      withBuilder({{0x08}}, [](auto& b) { b.objectCount = 0xffffffffffffffff; }), "do not fit"},
        MalformedCase{"object_count_past_the_table", withBuilder({{0x08}}, [](auto& b) { b.objectCount = 2; }),
                      "do not fit"},
        MalformedCase{"offset_into_header", withBuilder({{0x08}}, [](auto& b) { b.offsets = {{0, 3}}; }),
                      "outside the object area"},
        MalformedCase{"offset_at_the_table", withBuilder({{0x08}}, [](auto& b) { b.offsets = {{0, 9}}; }),
                      "outside the object area"},
        MalformedCase{"unreached_bad_offset",
                      withBuilder({{0x08}, {0x09}}, [](auto& b) { b.offsets = {{1, 200}}; }), "outside the object area"},
        MalformedCase{"reference_out_of_range", file({{0xa1, 0x05}}), "refers to object 5"},
        MalformedCase{"array_count_huge", file({hugeCount(0xaf)}), "claims"},
        MalformedCase{"dictionary_count_huge", file({hugeCount(0xdf)}), "claims"},
        MalformedCase{"data_count_huge", file({hugeCount(0x4f)}), "claims"},
        MalformedCase{"utf16_count_overflows", file({{0x6f, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1}}), "claims"},
        MalformedCase{"string_runs_into_the_table", file({{0x55, 'a', 'b'}}), "claims"},
        MalformedCase{"count_marker_not_an_integer", file({{0xaf, 0x55}}), "count marker"},
        MalformedCase{"count_of_16_bytes", file({{0xaf, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01}}),
                      "count marker"},
        MalformedCase{"count_cut_by_the_table", file({{0x4f, 0x11, 0x01}}), "count of object"},
        MalformedCase{"integer_of_32_bytes", file({{0x15, 0x00}}), "unknown marker 0x15"},
        MalformedCase{"integer_runs_into_the_table", file({{0x13, 0x00, 0x01}}), "runs into the offset table"},
        MalformedCase{"integer_16_out_of_range",
                      file({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}), "outside -2^63"},
        MalformedCase{"integer_16_negative_out_of_range",
                      file({{0x14, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0}}),
                      "outside -2^63"},
        MalformedCase{"real_of_one_byte", file({{0x20, 0x00}}), "unknown marker 0x20"},
        MalformedCase{"date_of_four_bytes", file({{0x32, 0, 0, 0, 0}}), "unknown marker 0x32"},
        MalformedCase{"fill_byte", file({{0x0f}}), "unknown marker 0x0f"},
        MalformedCase{"marker_0x70", file({{0x70}}), "unknown marker"},
        MalformedCase{"marker_0x90", file({{0x90}}), "unknown marker"},
        MalformedCase{"marker_0xb0", file({{0xb0}}), "unknown marker"},
        MalformedCase{"marker_0xe0", file({{0xe0}}), "unknown marker"},
        MalformedCase{"marker_0xf0", file({{0xf0}}), "unknown marker"},
        MalformedCase{"uid_of_nine_bytes", file({{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1}}), "uid of 9 bytes"},
        MalformedCase{"array_references_itself", file({{0xa1, 0x00}}), "cycle"},
        MalformedCase{"two_arrays_in_a_cycle", file({{0xa1, 0x01}, {0xa1, 0x00}}), "cycle"},
        MalformedCase{"cycle_through_a_dictionary_value", file({{0xd1, 0x01, 0x02}, {0x51, 'k'}, {0xa1, 0x00}}),
                      "cycle"},
        MalformedCase{"nested_33_deep", chain(33), "deeper than 32"},
        MalformedCase{"nested_100000_deep", hvx::test::later([] { return chain(100000); }), "deeper than 32"},
        MalformedCase{"shared_references_expand_to_billions", hvx::test::later(doublingChain),
                      "values once shared"},
        MalformedCase{"shared_payload_expands_too_far", hvx::test::later(sharedPayload), "data bytes"},
        MalformedCase{"duplicate_key_same_object", file({{0xd2, 0x01, 0x01, 0x02, 0x02}, {0x51, 'k'}, {0x08}}),
                      "twice"},
        MalformedCase{"duplicate_key_equal_text",
                      file({{0xd2, 0x01, 0x02, 0x03, 0x03}, {0x51, 'k'}, {0x51, 'k'}, {0x08}}), "twice"},
        MalformedCase{"duplicate_key_ascii_and_utf16",
                      file({{0xd2, 0x01, 0x02, 0x03, 0x03}, {0x51, 'k'}, {0x61, 0x00, 'k'}, {0x08}}), "twice"},
        MalformedCase{"key_not_a_string", file({{0xd1, 0x01, 0x01}, {0x10, 0x01}}), "not a string"},
        MalformedCase{"ascii_with_a_high_byte", file({{0x51, 0xe9}}), "above 0x7f"},
        MalformedCase{"lone_high_surrogate", file({{0x61, 0xd8, 0x00}}), "surrogate"},
        MalformedCase{"lone_low_surrogate", file({{0x62, 0xdc, 0x00, 0x00, 'a'}}), "surrogate"},
        MalformedCase{"high_surrogate_then_letter", file({{0x62, 0xd8, 0x00, 0x00, 'a'}}), "surrogate"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct AcceptedCase {
  const char* name;
  Data bytes;
  hvx::Value value;
};

// A second fixture, since TestWithParam is tied to one parameter type.
class AcceptedBinary : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedBinary, DecodesTo) {
  hvx::PlistDecodeResult result = BinaryPlistReader::decode(GetParam().bytes);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(*result.value, GetParam().value) << result.value->description();
}

using hvx::Value;

// 0x22 marks a four-byte float, and 0x3fc00000 is 1.5. Integers of eight and sixteen bytes are
// two's complement, so eight 0xff bytes are -1. The pair d83d de00 combines as 0x10000 + (0x3d <<
// 10) + 0x200 = U+1F600. References may be three bytes wide, and the top object need not come
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedBinary,
    ::testing::Values(
        AcceptedCase{"valid", valid(), Value(Value::Array{7, "x"})},
        AcceptedCase{"set_reads_as_array", file({{0xc2, 0x01, 0x02}, {0x10, 0x07}, {0x51, 'x'}}),
                     Value(Value::Array{7, "x"})},
        AcceptedCase{"float_of_four_bytes", file({{0x22, 0x3f, 0xc0, 0x00, 0x00}}), Value(1.5)},
        AcceptedCase{"count_in_eight_bytes", file({{0x4f, 0x13, 0, 0, 0, 0, 0, 0, 0, 2, 0xab, 0xcd}}),
                     Value(Data{0xab, 0xcd})},
        AcceptedCase{"eight_byte_integer_is_signed", file({{0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
                     Value(-1)},
        AcceptedCase{"negative_in_16_bytes",
                     file({{0x14, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xfe}}),
                     Value(-2)},
        AcceptedCase{"surrogate_pair", file({{0x62, 0xd8, 0x3d, 0xde, 0x00}}), Value("\U0001F600")},
        AcceptedCase{"three_byte_references",
                     withBuilder({{0xa1, 0x00, 0x00, 0x01}, {0x09}}, [](auto& b) { b.refSize = 3; }),
                     Value(Value::Array{true})},
        AcceptedCase{"top_object_last", withBuilder({{0x51, 'x'}, {0xa1, 0x00}}, [](auto& b) { b.top = 1; }),
                     Value(Value::Array{"x"})},
        AcceptedCase{"nested_32_deep", chain(32), [] {
                       Value v("x");
                       // Wraps "x" in 32 arrays from the inside out, to match what chain(32)
                       // decodes to. This is the deepest nesting accepted; 33 is refused above.
                       for (int i = 0; i < 32; ++i) v = Value(Value::Array{v});
                       return v;
                     }()},
        AcceptedCase{"shared_object_within_limits", file({{0xa3, 0x01, 0x01, 0x01}, {0x51, 's'}}),
                     Value(Value::Array{"s", "s", "s"})}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(MalformedBinaryLimits, ExpansionLimitsAreTheCallersToTighten) {
  hvx::PlistLimits tight;
  // The array itself counts as one value and its three references as three more, though the file
  // stores just two objects.
  tight.maxExpandedValues = 3;
  const Data bytes = file({{0xa3, 0x01, 0x01, 0x01}, {0x51, 's'}});
  EXPECT_TRUE(BinaryPlistReader::decode(bytes));
  EXPECT_FALSE(BinaryPlistReader::decode(bytes, tight)) << "4 values once the shared string is counted thrice";
}

// Every prefix of a real file, and every single-byte change of it, is either refused with a
// reason or decodes; none crashes or reads outside the input (ASan watches).
TEST(MalformedBinaryLimits, EveryTruncationIsRefused) {
  const Data full = *hvx::BinaryPlistWriter::encode(plisttest::everyKind()).bytes;
  // Starts at the empty prefix and stops one byte short of the whole file. The trailer is the last
  // 32 bytes, so a cut file ends in bytes that were not written as one.
  for (size_t length = 0; length < full.size(); ++length) {
    const Data prefix(full.begin(), full.begin() + static_cast<long>(length));
    hvx::PlistDecodeResult result = BinaryPlistReader::decode(prefix);
    EXPECT_FALSE(result) << "prefix of " << length << " bytes";
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(MalformedBinaryLimits, EverySingleByteChangeFailsCleanlyOrDecodes) {
  const Data full = *hvx::BinaryPlistWriter::encode(plisttest::everyKind()).bytes;
  for (size_t at = 0; at < full.size(); ++at) {
    // Flipping the lowest bit is sure to change the byte; 0x00 and 0xff may equal it, and then the
    // file stays as it was. The xor yields an int, hence the cast.
    for (uint8_t replacement : {uint8_t{0x00}, uint8_t{0xff}, static_cast<uint8_t>(full[at] ^ 0x01)}) {
      Data changed = full;
      changed[at] = replacement;
      hvx::PlistDecodeResult result = BinaryPlistReader::decode(changed);
      // Some changes merely alter a stored value, so success is allowed. What must hold is that a
      // decode gives either a value or a reason, not both and not neither.
      EXPECT_EQ(result.value.has_value(), result.error.empty()) << at;
    }
  }
}

}  // namespace
