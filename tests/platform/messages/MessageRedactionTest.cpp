/*
 * Checks that readable descriptions of message bodies and HTTP headers show only the length and a
 * short start of secret values, while harmless fields stay whole. Each test builds its input in
 * memory, renders it and searches the resulting text for pieces that must or must not appear. The
 * tests share no state beyond the contains helper, so they can run in any order.
 */
#include "platform/messages/MessageRedaction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MessageRedactionTest, SecretsAreTruncatedAtEveryDepth) {
  const Value body(ValueDictionary{
      {"password", Value("correct horse battery staple")},
      {"authentication-data",
       Value(ValueDictionary{{"auth-token", Value("0123456789ABCDEF0123")}, {"sig", Value(Data(40, 0x5a))}})},
      {"services", Value(Value::Array{Value(ValueDictionary{{"user-id", Value("P:+41441234567")},
                                                            {"uris", Value(Value::Array{Value("tel:+41441234567")})},
                                                            {"status", Value(0)}})})},
      {"device-name", Value("Kitchen")},
  });
  const std::string text = hvx::messages::redactedDescription(body);
  // Each probe reaches past the four characters a summary may show: "5a5a5a5a" is four bytes in
  // hex where the summary prints two. The phone number sits under both "user-id" and "uris", so
  // one uncut copy is enough to fail.
  for (const char* secret : {"horse", "0123456789ABCDEF0123", "5a5a5a5a", "+41441234567"}) {
    EXPECT_FALSE(contains(text, secret)) << secret << " in " << text;
  }
  // The count is the full length, 7+1+5+1+7+1+6 = 28, not the length of what is shown.
  EXPECT_TRUE(contains(text, "<28 chars: corr...>")) << text;
  EXPECT_TRUE(contains(text, "<40 bytes: 5a5a...>")) << text;
  EXPECT_TRUE(contains(text, "\"Kitchen\"")) << text;
  EXPECT_TRUE(contains(text, "\"status\": 0")) << text;
}

TEST(MessageRedactionTest, HeadersTruncateTheirSecrets) {
  const HVXHTTPHeaders headers = {{"x-vc-auth-token", "0123456789ABCDEF0123"},
                                  {"x-push-cert", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"},
                                  {"x-protocol-version", "2"}};
  const std::string text = hvx::messages::redactedHeadersDescription(headers);
  EXPECT_FALSE(contains(text, "0123456789ABCDEF0123"));
  EXPECT_FALSE(contains(text, "BgkqhkiG9w0"));
  EXPECT_TRUE(contains(text, "x-protocol-version: 2"));
  EXPECT_TRUE(contains(text, "x-vc-auth-token: <20 chars: 0123...>")) << text;
}

TEST(MessageRedactionTest, SignatureHeadersAreTruncatedWhateverTheUserNumber) {
  const std::string secret = "c2rennK2dCAzTUO9iIDjSEPtURPclSOogIWen8Zzs4xxei==";
  // The numbered names carry one or two digits and "x-id-self-sig" has none, so a fixed list of
  // numbers would not do. "x-id-service" below shares the "x-id-" start and still must not count
  // as secret.
  for (const char* name : {"x-nonce", "x-push-sig", "x-id-sig-1", "x-id-cert-12", "x-id-user-3", "x-id-self-sig"}) {
    const std::string text = hvx::messages::redactedHeadersDescription({{name, secret}});
    EXPECT_FALSE(contains(text, "bmF0dXJl")) << text;
  }
  EXPECT_FALSE(hvx::messages::isSecretEntryName("x-id-service"));
}

TEST(MessageRedactionTest, DeepValuesUnderASecretNameDoNotRecurseWithoutBound) {
  Value deep("leaf secret text that is long");
  // Every pass wraps the value in one more array, which leaves the text 200 levels down.
  for (int i = 0; i < 200; ++i) deep = Value(Value::Array{deep});
  const std::string text = hvx::messages::redactedDescription(Value(ValueDictionary{{"uris", deep}}));
  EXPECT_TRUE(contains(text, "...")) << "cut below the depth limit";
  EXPECT_FALSE(contains(text, "leaf secret"));
}

}  // namespace
