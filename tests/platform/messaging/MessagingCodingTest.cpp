// The dictionary and array coding of messages and the optional decompression of payloads from
// peers and the server: what decodes, what is refused, and how far a gzip member may grow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gzip/Gzip.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace {

hvx::Data bytes(const std::string& text) { return hvx::Data(text.begin(), text.end()); }

hvx::ValueDictionary message() {
  return {{"c", int64_t{227}}, {"pL", hvx::Data{1, 2, 3}}, {"tP", "mailto:b@example.com"},
          {"nested", hvx::Value(hvx::Value::Array{hvx::Value("x"), hvx::Value(1.5)})}};
}

TEST(QJCoding, DictionariesAndArraysRoundTrip) {
  std::optional<hvx::Data> encoded = QJEncodeDictionary(message());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(QJDecodeDictionary(*encoded), message());
  const hvx::Value::Array list{hvx::Value(message()), hvx::Value(message())};
  std::optional<hvx::Data> encodedList = QJEncodeArray(list);
  ASSERT_TRUE(encodedList);
  EXPECT_EQ(QJDecodeArray(*encodedList), list);
  EXPECT_EQ(QJDecodeDictionary(*QJEncodeDictionary({})), hvx::ValueDictionary());
}

TEST(QJCoding, RefusesTheOtherKindAndWhatIsNotAPropertyList) {
  const hvx::Data dictionary = *QJEncodeDictionary(message());
  const hvx::Data array = *QJEncodeArray({hvx::Value(1)});
  const hvx::Data string = *hvx::BinaryPlistWriter::encode(hvx::Value("text")).bytes;
  hvx::Data truncated(dictionary.begin(), dictionary.end() - 1);
  EXPECT_FALSE(QJDecodeDictionary(array));
  EXPECT_FALSE(QJDecodeArray(dictionary));
  for (const hvx::Data& input : {string, truncated, hvx::Data{}, bytes("bplist00"), bytes("<plist/>")}) {
    EXPECT_FALSE(QJDecodeDictionary(input));
    EXPECT_FALSE(QJDecodeArray(input));
  }
}

// Deeper than the codec's 32 levels: refused both ways, never a stack overflow.
TEST(QJCoding, NestingPastTheLimitIsRefused) {
  hvx::ValueDictionary deep;
  for (int level = 0; level < 40; ++level) deep = hvx::ValueDictionary{{"d", hvx::Value(std::move(deep))}};
  EXPECT_FALSE(QJEncodeDictionary(deep));
  hvx::ValueDictionary fits;
  for (int level = 0; level < 30; ++level) fits = hvx::ValueDictionary{{"d", hvx::Value(std::move(fits))}};
  std::optional<hvx::Data> encoded = QJEncodeDictionary(fits);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(QJDecodeDictionary(*encoded), fits);
}

TEST(OptionalDecompression, PlainPayloadsPassUnchangedAndGzipIsInflated) {
  const hvx::Data body = *QJEncodeDictionary(message());
  EXPECT_EQ(hvx::_PXOptionallyDecompressData(body), body);
  EXPECT_EQ(hvx::_PXOptionallyDecompressData(hvx::Data{}), hvx::Data{});
  EXPECT_EQ(hvx::_PXOptionallyDecompressData(*hvx::gzip::compress(body)), body);
}

// A payload that merely starts like gzip (an encrypted one may) is not gzip and passes as it is.
TEST(OptionalDecompression, DataThatOnlyLooksLikeGzipPassesUnchanged) {
  const hvx::Data member = *hvx::gzip::compress(bytes("a payload long enough to be cut short"));
  hvx::Data truncated(member.begin(), member.end() - 4);
  hvx::Data trailing = member;
  trailing.push_back(7);
  const std::vector<hvx::Data> cases = {hvx::Data{0x1f, 0x8b, 0x08}, hvx::Data{0x1f, 0x8b, 0x08, 0, 0, 0}, truncated,
                                        trailing};
  for (const hvx::Data& input : cases) EXPECT_EQ(hvx::_PXOptionallyDecompressData(input), input);
}

TEST(OptionalDecompression, TheBoundsOfWhatAMemberMayInflateTo) {
  using Limits = hvx::DecompressionLimits;
  EXPECT_EQ(Limits::maxOutputFor(1), Limits::kRatioFloor);
  EXPECT_EQ(Limits::maxOutputFor(20000), 2000000u);
  EXPECT_EQ(Limits::maxOutputFor(Limits::kMaxOutput), Limits::kMaxOutput);
  EXPECT_EQ(Limits::maxOutputFor(SIZE_MAX), Limits::kMaxOutput);

  // Up to the floor any ratio is fine: 1 MiB of zeros is a few hundred bytes of gzip.
  const hvx::Data floor(Limits::kRatioFloor, 0);
  EXPECT_EQ(hvx::_PXOptionallyDecompressData(*hvx::gzip::compress(floor)), floor);
  // One byte more from the same few hundred bytes is past the ratio: refused, not inflated.
  EXPECT_FALSE(hvx::_PXOptionallyDecompressData(*hvx::gzip::compress(hvx::Data(Limits::kRatioFloor + 1, 0))));
  // A bomb: 32 MiB of zeros.
  EXPECT_FALSE(hvx::_PXOptionallyDecompressData(*hvx::gzip::compress(hvx::Data(32 << 20, 0))));
}

// Content that compresses at less than the ratio may pass the floor.
TEST(OptionalDecompression, ContentAboveTheFloorWithinTheRatioIsInflated) {
  hvx::Data content(3 << 20);
  uint32_t state = 12345;
  for (uint8_t& byte : content) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24) & 0x0f;  // 4 bits of noise a byte: about 2:1
  }
  EXPECT_EQ(hvx::_PXOptionallyDecompressData(*hvx::gzip::compress(content)), content);
}

TEST(OptionalDecompression, GzipIsKeptOnlyWhenStrictlyShorter) {
  const hvx::Data repetitive(1000, 'a');
  std::optional<hvx::Data> compressed = hvx::gzipIfShorter(repetitive);
  ASSERT_TRUE(compressed);
  EXPECT_LT(compressed->size(), repetitive.size());
  EXPECT_EQ(hvx::_PXOptionallyDecompressData(*compressed), repetitive);
  EXPECT_FALSE(hvx::gzipIfShorter(bytes("short")));
  EXPECT_FALSE(hvx::gzipIfShorter(hvx::Data{}));
}

}  // namespace
