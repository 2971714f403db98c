#pragma once

#include <cstdint>

namespace platform {

// Web-tunnel requests: an HTTP request that a device hands to the push server, which makes it
// and sends back the answer (docs/formats.md, "Web-tunnel requests"). The request travels as a
// send for the server under kCommand, its HTTP headers as the send's push-form headers; the
// server's "result" carries the answer under "response".
struct PushWebTunnel {
  static constexpr int64_t kCommand = 96;
  static constexpr int64_t kResponseCommand = 97;

  // Keys of the request body.
  static constexpr const char* kRequestUUIDKey = "U";    // 16 bytes
  static constexpr const char* kVersionKey = "v";        // integer
  static constexpr const char* kUserAgentKey = "ua";     // string
  static constexpr const char* kContentTypeKey = "cT";   // string
  static constexpr const char* kURLKey = "u";            // string
  static constexpr const char* kBodyKey = "b";           // data: gzip of the HTTP body
  // Keys of the answer.
  static constexpr const char* kHTTPStatusKey = "hs";    // integer
  static constexpr const char* kStatusKey = "s";         // integer: 0 when the request got an HTTP answer
  static constexpr const char* kResponseBodyKey = "b";   // dictionary (a property-list body) or data

  // Result codes of a tunnel send besides 0 (the request was made and answered). 5200, 5201,
  // 5202 and 5207 ask the device to leave the tunnel alone for a while.
  static constexpr int64_t kMalformedRequest = 5204;  // no URL, or the URL is not http: to loopback
  static constexpr int64_t kNoAnswer = 5205;          // the wrapped request got no HTTP answer
};

}  // namespace platform
