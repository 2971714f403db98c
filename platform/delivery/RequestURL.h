#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "platform/messages/HVXMessageTypes.h"

namespace hvx::delivery {

// "name=value&name=value" in the parameters' order, each name and value percent-encoded
// except the unreserved characters of RFC 3986 (A-Z a-z 0-9 - . _ ~). Empty for none.
std::string queryStringFromParameters(const HVXQueryStringParameters& parameters);

// The URL with the query string appended after "?" (after "&" when the URL has a query already);
// the URL unchanged for an empty query string.
std::string urlWithQueryString(const std::string& url, const std::string& queryString);

enum class RequestURLSecurity {
  https,         // sent with the server's certificate verified
  loopbackHTTP,  // plain http: to 127.0.0.0/8, ::1 or "localhost" (whose addresses are checked at connect)
  refused,       // anything else: no connection is made
};

// The URL of a request by its server-bag key: the directory server's bag (type 0) first, then
// the messaging bag (type 1); none when neither has one. Any thread.
std::optional<std::string> requestURLForBagKey(const std::string& bagKey);

// How a request URL may be sent. Pure; any thread.
RequestURLSecurity classifyRequestURL(const std::string& url);

// Whether an address is in 127.0.0.0/8 or is ::1 (or ::ffff:127.x.y.z).
bool isLoopbackAddress(const sockaddr* address, socklen_t length);

}  // namespace hvx::delivery
