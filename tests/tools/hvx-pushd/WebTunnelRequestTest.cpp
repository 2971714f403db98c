// hvx-pushd's reading of a web-tunnel send: only http: URLs to loopback are made, and only
// headers that cannot split the request or replace the server's own are passed on.
#include <gtest/gtest.h>

#include "tools/hvx-pushd/WebTunnelRequests.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Checks how a web-tunnel send becomes an HTTP request: which URLs are accepted, how they split
// into origin and target, and which headers survive. tunnelSend wraps a URL and optional headers
// in a send frame with a fixed two-byte body, and readWebTunnelRequest either returns the request
// or fills in an error.
platform::PushSendFrame tunnelSend(const std::string& url, std::optional<ValueDictionary> headers = std::nullopt) {
  return platform::PushSendFrame{1, "com.vexlo.torvik", 96,
                                 ValueDictionary{{"u", Value(url)}, {"b", Value(hvx::Data{0x1f, 0x8b})}},
                                 std::move(headers)};
}

TEST(WebTunnelRequestTest, OnlyLoopbackHTTPURLsAreMade) {
  struct Case {
    const char* url;
    const char* origin;  // null: refused
    const char* target;
  };
  // Any 127.x.y.z address counts as loopback, and a URL without a path gets the target "/". The
  // refused rows include near misses: 127.0.0.1.example.com only starts like a loopback address,
  // 127.0.0 has three parts, 256 does not fit in one, and ports 0 and 99999 lie outside 1 to
  // 65535. A space or line break in the path would break up the request line.
  const Case cases[] = {
      {"http://127.0.0.1:8490/id-query?weight=light", "http://127.0.0.1:8490", "/id-query?weight=light"},
      {"http://127.1.2.3/x", "http://127.1.2.3", "/x"},
      {"http://localhost:1", "http://localhost:1", "/"},
      {"http://[::1]:80/q", "http://[::1]:80", "/q"},
      {"https://127.0.0.1/x", nullptr, nullptr},
      {"http://10.0.0.1/x", nullptr, nullptr},
      {"http://127.0.0.1.example.com/x", nullptr, nullptr},
      {"http://127.0.0/x", nullptr, nullptr},
      {"http://127.0.0.256/x", nullptr, nullptr},
      {"http://127.0.0.1:0/x", nullptr, nullptr},
      {"http://127.0.0.1:99999/x", nullptr, nullptr},
      {"http://127.0.0.1:/x", nullptr, nullptr},
      {"http://[::1]x/", nullptr, nullptr},
      {"http://user@127.0.0.1/x", nullptr, nullptr},
      {"http://127.0.0.1/a b", nullptr, nullptr},
      {"http://127.0.0.1/a\r\nHost: evil", nullptr, nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.url);
    std::string error;
    std::optional<hvx::pushd::WebTunnelRequest> request = hvx::pushd::readWebTunnelRequest(tunnelSend(row.url), &error);
    if (!row.origin) {
      EXPECT_FALSE(request);
      EXPECT_FALSE(error.empty());
      // Refused rows must stop here, since their origin and target are null and cannot be compared
      // with strings.
      continue;
    }
    ASSERT_TRUE(request) << error;
    EXPECT_EQ(request->origin, row.origin);
    EXPECT_EQ(request->target, row.target);
    EXPECT_EQ(request->body, (hvx::Data{0x1f, 0x8b}));
  }
  std::string error;
  EXPECT_FALSE(hvx::pushd::readWebTunnelRequest(platform::PushSendFrame{1, "t", 96, {}}, &error)) << "no URL";
}

TEST(WebTunnelRequestTest, OnlySafeTextHeadersArePassedOn) {
  // Two of the seven get through. host and Content-Length would replace the server's own, x-split
  // carries a line break that would start another header, "bad name" has a space in its name, and
  // x-number is not text.
  const ValueDictionary headers{{"x-nonce", Value("AQID")},
                                {"X-Id-Service", Value("com.vexlo.torvik")},
                                {"host", Value("elsewhere")},
                                {"Content-Length", Value("9")},
                                {"x-split", Value("a\r\nb: c")},
                                {"bad name", Value("v")},
                                {"x-number", Value(int64_t{3})}};
  std::string error;
  std::optional<hvx::pushd::WebTunnelRequest> request =
      hvx::pushd::readWebTunnelRequest(tunnelSend("http://127.0.0.1:1/x", headers), &error);
  ASSERT_TRUE(request) << error;
  // Names come out in lower case, so X-Id-Service becomes x-id-service, while the values stay as
  // they were.
  EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"x-nonce", "AQID"},
                                                                                  {"x-id-service", "com.vexlo.torvik"}}));
  // None of the headers above names a content type, so this value comes from the reader itself.
  EXPECT_EQ(request->contentType, "application/x-vexlo-plist");
}

}  // namespace
