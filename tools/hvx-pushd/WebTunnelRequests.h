#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/push/PushFrames.h"

namespace hvx::pushd {

// One web-tunnel request as the server makes it (docs/formats.md, "Web-tunnel requests").
struct WebTunnelRequest {
  std::string origin;  // "http://HOST[:PORT]", HOST a loopback address or "localhost"
  std::string target;  // the path and query, "/" at least
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  hvx::Data body;      // gzip, sent with "Content-Encoding: gzip"; empty for none
};

// Reads a web-tunnel send: "u" an http: URL to loopback, "b" (data, optional), "cT" and "ua"
// (text, optional), the push-form headers whose values are text. Header names other than
// letters, digits, "-", "_" and "." and values with CR, LF or NUL are left out, as are
// "content-length", "content-encoding", "content-type", "host", "transfer-encoding" and
// "connection", which the server sets itself. None with a reason for a send without a usable
// URL. Pure; any thread.
std::optional<WebTunnelRequest> readWebTunnelRequest(const platform::PushSendFrame& send, std::string* error);

// Makes the request (POST, 5 s to connect, 30 s to answer) and gives the answer dictionary
// {"hs": HTTP status, "s": 0, "b": the body as a dictionary when it is a property-list
// dictionary (binary or XML), else its bytes when there are any}; none when no HTTP answer came.
// Blocks; any thread.
std::optional<hvx::ValueDictionary> makeWebTunnelRequest(const WebTunnelRequest& request);

}  // namespace hvx::pushd
