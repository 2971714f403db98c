// The web-tunnel request: its wire body, its reading of the server's answer, its copy, and the
// query string the dual-mode delivery puts on its URL.
#include <gtest/gtest.h>

#include "HVXAgent/delivery/dualmode/HVXWebTunnelRequestMessage.h"
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/messaging/UUIDData.h"
#include "platform/push/PushWebTunnel.h"

namespace {

using DualMode = hvx::delivery::PXMessageDelivery_DualMode;
using hvx::Value;
using hvx::ValueDictionary;

// Checks the web-tunnel request as a plain object, then two static helpers of the dual-mode
// delivery, all without a network. The request's setters feed messageBody(), and
// handleResponseDictionary() turns an answer into a code, a status and a body.
// innerResponseOfTunnel() then reads the inner answer from those response fields, and
// webTunnelQueryString() turns a list of pairs into URL text. The tests share no state, as each
// creates its own messages.
TEST(WebTunnelMessageTest, TheBodyCarriesTheRequestInItsOrder) {
  HVXWebTunnelRequestMessage tunnel;
  EXPECT_TRUE(tunnel.wantsResponse());
  EXPECT_TRUE(tunnel.wantsBinaryPush());
  EXPECT_TRUE(tunnel.isWebTunnelMessage());
  EXPECT_TRUE(tunnel.wantsIntegerUniqueIDs());
  EXPECT_FALSE(tunnel.wantsCompressedBody());
  EXPECT_EQ(tunnel.command(), platform::PushWebTunnel::kCommand);
  // The text form of a UUID has 32 hex digits and 4 hyphens. An assertion stops the test here
  // because the conversion below is dereferenced without a check.
  ASSERT_EQ(tunnel.messageRequestUUID().size(), 36u);

  ValueDictionary bare = *tunnel.messageBody();
  // The wire carries the UUID as its 16 raw bytes, not as the 36-character text.
  EXPECT_EQ(bare.find("U")->dataValue()->size(), 16u);
  EXPECT_EQ(*bare.find("U"), Value(*HVXGetUUIDData(tunnel.messageRequestUUID())));
  EXPECT_EQ(bare.find("v")->int64Value(), HVXWebTunnelServiceVersionNumber());
  EXPECT_EQ(*bare.find("cT"), Value("application/x-vexlo-plist"));
  // Keys for the URL and the body are left out while unset, not sent as empty values.
  EXPECT_FALSE(bare.contains("u"));
  EXPECT_FALSE(bare.contains("b"));

  tunnel.setMessageURL(std::string("http://127.0.0.1:1/id-query"));
  tunnel.setMessageRequestBodyData(hvx::Data{0x1f, 0x8b});
  tunnel.setMessageRequestBodyDictionary(ValueDictionary{{"kept", Value(1)}});
  ValueDictionary full = *tunnel.messageBody();
  EXPECT_EQ(*full.find("u"), Value("http://127.0.0.1:1/id-query"));
  EXPECT_EQ(*full.find("b"), Value(hvx::Data{0x1f, 0x8b}));
  EXPECT_FALSE(full.contains("kept")) << "the body dictionary is kept, not sent";
  std::vector<std::string> keys;
  for (const auto& [key, value] : full) keys.push_back(key);
  std::vector<std::string> expected{"U", "v"};
  // This key may be absent, so it is expected only if the body has it, but then it must stand
  // between "v" and "cT".
  if (full.contains("ua")) expected.push_back("ua");
  expected.insert(expected.end(), {"cT", "u", "b"});
  // The expected order is not alphabetical, so this also needs a dictionary that keeps the order
  // in which keys were added.
  EXPECT_EQ(keys, expected);
}

TEST(WebTunnelMessageTest, TheAnswerFillsCodeStatusAndOneBody) {
  struct Case {
    const char* name;
    ValueDictionary answer;
    std::optional<int64_t> code, status;
    bool data, dictionary;
  };
  // The type of "b" selects the property it fills: bytes or a dictionary, and a string fills
  // neither. A code given as the string "200" is not converted. In the second row a status of 0 is
  // a present value, unlike the empty optional of the first.
  const Case cases[] = {
      {"bytes", {{"hs", Value(int64_t{200})}, {"b", Value(hvx::Data{1, 2})}}, 200, std::nullopt, true, false},
      {"a dictionary", {{"hs", Value(int64_t{200})}, {"s", Value(int64_t{0})}, {"b", Value(ValueDictionary{{"status", Value(0)}})}},
       200, 0, false, true},
      {"a string body", {{"hs", Value(int64_t{404})}, {"b", Value("text")}}, 404, std::nullopt, false, false},
      {"values of the wrong kind", {{"hs", Value("200")}, {"s", Value(Value::Array{})}}, std::nullopt, std::nullopt, false, false},
      {"nothing", {}, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new message for each row, so no value is left over from the row before.
    HVXWebTunnelRequestMessage tunnel;
    tunnel.handleResponseDictionary(row.answer);
    EXPECT_EQ(tunnel.responseCode(), row.code);
    EXPECT_EQ(tunnel.responseStatus(), row.status);
    EXPECT_EQ(tunnel.responseBodyData().has_value(), row.data);
    EXPECT_EQ(tunnel.responseBodyDictionary().has_value(), row.dictionary);
  }
}

TEST(WebTunnelMessageTest, ACopyCarriesEveryFieldButTheMaximumResponseSize) {
  HVXWebTunnelRequestMessage tunnel;
  tunnel.setMessageURL(std::string("http://127.0.0.1:1/x"));
  tunnel.setMessageRequestBodyData(hvx::Data{1});
  tunnel.setMessageRequestBodyDictionary(ValueDictionary{{"k", Value(1)}});
  tunnel.setMessageHeaders(ValueDictionary{{"x-h", Value("v")}});
  tunnel.setMaximumResponseSize(4096);
  tunnel.setResponseBodyData(hvx::Data{2});
  tunnel.setResponseBodyDictionary(ValueDictionary{{"r", Value(2)}});
  tunnel.setResponseHeaders(ValueDictionary{{"h", Value(3)}});
  tunnel.setResponseCode(200);
  tunnel.setResponseStatus(0);
  tunnel.setTimeout(12);
  auto copy = std::dynamic_pointer_cast<HVXWebTunnelRequestMessage>(tunnel.copy());
  ASSERT_TRUE(copy);
  // The copy keeps the UUID of its source instead of drawing a new one, so both stand for the same
  // request.
  EXPECT_EQ(copy->messageRequestUUID(), tunnel.messageRequestUUID());
  EXPECT_EQ(copy->messageURL(), tunnel.messageURL());
  EXPECT_EQ(copy->messageRequestBodyData(), tunnel.messageRequestBodyData());
  EXPECT_EQ(copy->messageRequestBodyDictionary(), tunnel.messageRequestBodyDictionary());
  EXPECT_EQ(copy->messageHeaders(), tunnel.messageHeaders());
  EXPECT_EQ(copy->responseBodyData(), tunnel.responseBodyData());
  EXPECT_EQ(copy->responseBodyDictionary(), tunnel.responseBodyDictionary());
  EXPECT_EQ(copy->responseHeaders(), tunnel.responseHeaders());
  EXPECT_EQ(copy->responseCode(), tunnel.responseCode());
  EXPECT_EQ(copy->responseStatus(), tunnel.responseStatus());
  EXPECT_EQ(copy->timeout(), 12);
  // The source was given 4096 above, so an empty value here shows that the copy leaves this field
  // out.
  EXPECT_FALSE(copy->maximumResponseSize());
}

TEST(WebTunnelMessageTest, TheQueryStringEscapesEachPairInOrder) {
  struct Case {
    const char* name;
    std::optional<HVXQueryStringParameters> parameters;
    std::string expected;
  };
  // Keys and values are escaped byte by byte: a space becomes %20, and the two UTF-8 bytes of the
  // last row become %C3%A9. Escaping & and = inside a value keeps them apart from the separators.
  // A pair with empty key and value yields no text, while an empty value after a key keeps its
  // equals sign.
  const Case cases[] = {
      {"two pairs", HVXQueryStringParameters{{"weight", "light"}, {"a b", "c&d=e"}}, "weight=light&a%20b=c%26d%3De"},
      {"none", std::nullopt, ""},
      {"an empty list", HVXQueryStringParameters{}, ""},
      {"an empty escaped form", HVXQueryStringParameters{{"", ""}}, ""},
      {"an empty value is still a pair", HVXQueryStringParameters{{"k", ""}}, "k="},
      {"text beyond ASCII", HVXQueryStringParameters{{"n", "\xc3\xa9"}}, "n=%C3%A9"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DualMode::webTunnelQueryString(row.parameters), row.expected);
  }
}

TEST(WebTunnelMessageTest, TheInnerAnswerIsTheBodyOfAnHTTP200) {
  HVXWebTunnelRequestMessage tunnel;
  tunnel.setResponseCode(200);
  // The code is 200, yet six characters do not make a property list, so there is no inner answer.
  tunnel.setResponseBodyData(hvx::Data{'b', 'p', 'l', 'i', 's', 't'});
  EXPECT_FALSE(DualMode::innerResponseOfTunnel(tunnel)) << "bytes that are no property list";
  const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>status</key><integer>0</integer></dict></plist>";
  tunnel.setResponseBodyData(hvx::Data(xml.begin(), xml.end()));
  EXPECT_EQ(DualMode::innerResponseOfTunnel(tunnel), (ValueDictionary{{"status", Value(int64_t{0})}}));
  // The bytes with status 0 are still set. The result is 1, so the dictionary is preferred over
  // the bytes.
  tunnel.setResponseBodyDictionary(ValueDictionary{{"status", Value(int64_t{1})}});
  EXPECT_EQ(DualMode::innerResponseOfTunnel(tunnel), (ValueDictionary{{"status", Value(int64_t{1})}}));
  // Both bodies are still in place; the code alone now makes the result empty.
  tunnel.setResponseCode(500);
  EXPECT_FALSE(DualMode::innerResponseOfTunnel(tunnel));
}

}  // namespace
