/*
 * Checks the steps around a transfer that need no connection. One group feeds an HTTP status, a
 * content encoding and a body to the response decoder, which must give either a dictionary or a
 * bad-response error. The other covers the request's address: which URLs may be sent, which socket
 * addresses count as loopback, and how query parameters are escaped and joined to a URL. Most
 * tests walk a table of cases and name the failing one in the message.
 */
#include "platform/delivery/DeliveryResponse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/RequestURL.h"
#include "platform/gzip/Gzip.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::delivery::decodeDeliveryResponse;

// The value must be encodable, because the writer's result is dereferenced unchecked.
Data plist(const Value& value) { return *hvx::BinaryPlistWriter::encode(value).bytes; }

TEST(DeliveryResponse, AnOKDictionaryIsTheResponse) {
  const ValueDictionary answer{{"status", Value(0)}, {"next-hbi", Value(3600)}};
  for (const char* encoding : {"", "identity", "gzip", "GZip"}) {
    Data body = plist(Value(answer));
    // Of the four encodings just "gzip" and "GZip" have four letters, so only they get a
    // compressed body; the mixed case shows that the name is matched without regard to case.
    if (std::string(encoding).size() == 4) body = *hvx::gzip::compress(body);
    hvx::delivery::DeliveryResponse decoded = decodeDeliveryResponse(200, encoding, body);
    ASSERT_TRUE(decoded.response) << encoding;
    EXPECT_EQ(*decoded.response, answer);
    EXPECT_FALSE(decoded.error);
  }
}

TEST(DeliveryResponse, AnythingElseIsABadResponseWithItsStatus) {
  const Data dictionary = plist(Value(ValueDictionary{{"status", Value(0)}}));
  Data truncated = dictionary;
  // A binary property list ends with a 32-byte trailer that locates its contents, so losing three
  // bytes makes the whole list unreadable.
  truncated.resize(truncated.size() - 3);
  // One byte past the inflated bound, the smallest content that must be refused for its size.
  const Data bomb = *hvx::gzip::compress(Data(hvx::delivery::kMaxInflatedResponseBytes + 1, 0));
  struct Case {
    const char* name;
    int64_t status;
    std::string encoding;
    Data body;
  };
  // Each case should fail for its own reason: the HTTP 500, false gzip and unknown encoding cases
  // carry a valid dictionary, so the body itself cannot be blamed.
  const std::vector<Case> cases = {
      {"HTTP 500 with a dictionary", 500, "", dictionary},
      {"HTTP 204", 204, "", {}},
      {"an empty body", 200, "", {}},
      {"an array", 200, "", plist(Value(Value::Array{Value(1)}))},
      {"a string", 200, "", plist(Value("status"))},
      {"a truncated property list", 200, "", truncated},
      {"an XML property list", 200, "", Data{'<', '?', 'x', 'm', 'l'}},
      {"gzip that is not gzip", 200, "gzip", dictionary},
      {"an unknown encoding", 200, "br", dictionary},
      {"a gzip bomb", 200, "gzip", bomb},
      {"a body over the bound", 200, "", Data(hvx::delivery::kMaxResponseBodyBytes + 1, 0)},
  };
  for (const Case& c : cases) {
    hvx::delivery::DeliveryResponse decoded = decodeDeliveryResponse(c.status, c.encoding, c.body);
    EXPECT_FALSE(decoded.response) << c.name;
    ASSERT_TRUE(decoded.error) << c.name;
    EXPECT_EQ(decoded.error->domain(), PXMessageDeliveryErrorDomain) << c.name;
    EXPECT_EQ(decoded.error->code(), PXMessageDeliveryErrorBadResponse) << c.name;
    // The error carries the HTTP status even when it was 200 and the body was at fault.
    EXPECT_EQ(Value(decoded.error->userInfo()).get<int64_t>("http-status"), c.status) << c.name;
    EXPECT_TRUE(Value(decoded.error->userInfo()).get<std::string>("reason")) << c.name;
  }
}

TEST(RequestURL, OnlyHTTPSOrLoopbackHTTPIsSent) {
  using hvx::delivery::RequestURLSecurity;
  const std::vector<std::pair<const char*, RequestURLSecurity>> cases = {
      {"https://directory.example.com/id-register", RequestURLSecurity::https},
      {"HTTPS://directory.example.com/", RequestURLSecurity::https},
      {"http://127.0.0.1:8490/id-register", RequestURLSecurity::loopbackHTTP},
      {"http://127.9.8.7/x", RequestURLSecurity::loopbackHTTP},
      {"http://[::1]:80/x", RequestURLSecurity::loopbackHTTP},
      {"http://localhost:1/x", RequestURLSecurity::loopbackHTTP},
      {"http://192.0.2.1/id-register", RequestURLSecurity::refused},
      {"http://128.0.0.1/x", RequestURLSecurity::refused},
      {"http://[::2]/x", RequestURLSecurity::refused},
      {"http://127.0.0.1.example.com/x", RequestURLSecurity::refused},
      {"http://localhost.example.com/x", RequestURLSecurity::refused},
      {"ftp://127.0.0.1/x", RequestURLSecurity::refused},
      {"file:///etc/passwd", RequestURLSecurity::refused},
      {"not a url", RequestURLSecurity::refused},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(hvx::delivery::classifyRequestURL(url), expected) << url;
  }
}

TEST(RequestURL, LoopbackAddressesAreTheLoopbackRanges) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.200.0.1", &v4.sin_addr);
  EXPECT_TRUE(hvx::delivery::isLoopbackAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(hvx::delivery::isLoopbackAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  for (const auto& [text, loopback] : std::vector<std::pair<const char*, bool>>{
           {"::1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:192.0.2.1", false}, {"fe80::1", false}}) {
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    EXPECT_EQ(hvx::delivery::isLoopbackAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), loopback) << text;
  }
  EXPECT_FALSE(hvx::delivery::isLoopbackAddress(reinterpret_cast<sockaddr*>(&v4), 4)) << "too short";
}

TEST(RequestURL, QueryParametersAreEscapedInTheirOrder) {
  EXPECT_EQ(hvx::delivery::queryStringFromParameters({}), "");
  // Names are escaped as well as values. In the second value &, = and / become %26, %3D and %2F,
  // since & and = would otherwise split the parameter, while ~ stays as it is.
  EXPECT_EQ(hvx::delivery::queryStringFromParameters({{"weight", "light"}, {"a b", "x&y=z/~"}}),
            "weight=light&a%20b=x%26y%3Dz%2F~");
  EXPECT_EQ(hvx::delivery::urlWithQueryString("http://127.0.0.1/q", ""), "http://127.0.0.1/q");
  EXPECT_EQ(hvx::delivery::urlWithQueryString("http://127.0.0.1/q", "a=1"), "http://127.0.0.1/q?a=1");
  // The URL already has a query, so the new one is joined with & instead of a second question
  // mark; an empty query, as in the first case, adds nothing.
  EXPECT_EQ(hvx::delivery::urlWithQueryString("http://127.0.0.1/q?x=0", "a=1"), "http://127.0.0.1/q?x=0&a=1");
}

}  // namespace
