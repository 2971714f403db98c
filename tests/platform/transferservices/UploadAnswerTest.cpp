/*
 * Encodes dictionaries as binary property lists, the form in which the store answers an upload,
 * and checks what readUploadAnswer() makes of the bytes. A usable URL decides whether there is a
 * result at all; the owner and the signature are optional and are dropped one by one when they do
 * not fit. Input that is no dictionary, or is too large, gives no result.
 */
#include "platform/transferservices/UploadAnswer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/plist/BinaryPlistWriter.h"

namespace {

// If encoding fails the bytes are empty, which the reader refuses, so a test that expects a result
// would fail.
hvx::Data encoded(const hvx::ValueDictionary& answer) {
  hvx::PlistEncodeResult bytes = hvx::BinaryPlistWriter::encode(hvx::Value(answer));
  return bytes ? *bytes.bytes : hvx::Data();
}

TEST(UploadAnswerTest, TheStoresThreeValuesAreRead) {
  std::optional<QLTransferUploadResult> result = platform::readUploadAnswer(encoded(
      {{"owner", "com.vexlo.halvix"}, {"url", "http://127.0.0.1:1/attachments/ab"}, {"signature-hex", "00FFab"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->owner, "com.vexlo.halvix");
  EXPECT_EQ(result->url, "http://127.0.0.1:1/attachments/ab");
  // The hex digits keep their mixed case; the reader does not normalise them.
  EXPECT_EQ(result->signatureHex, "00FFab");
}

TEST(UploadAnswerTest, ValuesOfTheWrongKindAreLeftOutAndAnAnswerWithoutAUsableURLIsRefused) {
  struct Case {
    const char* name;
    hvx::ValueDictionary answer;
    bool read;
    bool hasOwner;
    bool hasSignature;
  };
  // "abc" is valid hex but has an odd number of digits, so it does not make whole bytes. In the
  // last three rows the URL itself is missing or unusable, so no result comes back and the other
  // two flags are not looked at.
  const Case cases[] = {
      {"only a url", {{"url", "https://store/x"}}, true, false, false},
      {"owner not a string", {{"url", "https://store/x"}, {"owner", int64_t{3}}}, true, false, false},
      {"empty owner", {{"url", "https://store/x"}, {"owner", ""}}, true, false, false},
      {"odd signature", {{"url", "https://store/x"}, {"signature-hex", "abc"}}, true, false, false},
      {"signature not hex", {{"url", "https://store/x"}, {"signature-hex", "zz"}}, true, false, false},
      {"owner too long", {{"url", "https://store/x"}, {"owner", std::string(5000, 'o')}}, true, false, false},
      {"no url", {{"owner", "o"}, {"signature-hex", "ab"}}, false, false, false},
      {"url of another scheme", {{"url", "file:///etc/passwd"}}, false, false, false},
      {"url not a string", {{"url", int64_t{1}}}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QLTransferUploadResult> result = platform::readUploadAnswer(encoded(c.answer));
    ASSERT_EQ(result.has_value(), c.read);
    if (!result) continue;
    EXPECT_EQ(result->owner.has_value(), c.hasOwner);
    EXPECT_EQ(result->signatureHex.has_value(), c.hasSignature);
  }
}

TEST(UploadAnswerTest, BytesThatAreNoDictionaryAreRefused) {
  const std::string notAPlist = "HTTP/1.1 200 OK";
  EXPECT_FALSE(platform::readUploadAnswer(hvx::Data(notAPlist.begin(), notAPlist.end())));
  EXPECT_FALSE(platform::readUploadAnswer(hvx::Data()));
  // A well-formed property list whose root is an array: it decodes, so the refusal has to come
  // from the check of the root's type.
  hvx::PlistEncodeResult array = hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{hvx::Value("url")}));
  ASSERT_TRUE(array);
  EXPECT_FALSE(platform::readUploadAnswer(*array.bytes));
  // The padding alone is as long as the limit, so the whole answer is over it. The URL is good,
  // which leaves the size as the only reason to refuse.
  hvx::Data huge = encoded({{"url", "https://store/x"}, {"pad", std::string(platform::kMaxUploadAnswerBytes, 'p')}});
  EXPECT_FALSE(platform::readUploadAnswer(huge));
}

}  // namespace
