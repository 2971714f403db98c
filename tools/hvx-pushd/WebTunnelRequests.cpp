/*
 * Turns a push send into an HTTP POST to a loopback server, and the HTTP answer into a value
 * dictionary. Reading the send and making the request are separate steps that share only the
 * WebTunnelRequest, so the blocking step can run on another thread. The checks of the address,
 * target and header text all happen while reading; the second step sends what the struct holds as
 * it stands.
 */
#include "tools/hvx-pushd/WebTunnelRequests.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/push/PushWebTunnel.h"

namespace hvx::pushd {
namespace {

using platform::PushWebTunnel;

// Entries must be lower case, because they are compared with the lowercased header name.
constexpr const char* kLeftOutHeaders[] = {"content-length", "content-encoding", "content-type", "host",
                                           "transfer-encoding", "connection"};
// 8 * 1,048,576 = 8,388,608 bytes, the limit given to the property-list decoder.
constexpr size_t kMaxAnswerBytes = size_t{8} << 20;

std::string lowercased(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isHeaderName(const std::string& name) {
  // The empty name needs its own test, since std::all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// The length 3 is given because a string made from the literal alone would end before the NUL.
bool isHeaderValue(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

bool isDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// 127.D.D.D, "localhost" or "[::1]", with an optional ":PORT".
bool isLoopbackAuthority(const std::string& authority) {
  std::string host = authority;
  std::optional<std::string> port;
  // The bracketed form comes first, since splitting at the first colon would cut "[::1]" apart.
  if (authority.rfind("[::1]", 0) == 0) {
    host = "[::1]";
    const std::string rest = authority.substr(5);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // The length test runs before std::stoi, so a long run of digits cannot make it throw. "99999"
  // passes the length but fails the range, and the empty port of "localhost:" fails isDigits.
  if (port && (!isDigits(*port) || port->size() > 5 || std::stoi(*port) < 1 || std::stoi(*port) > 65535)) return false;
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!isDigits(part) || part.size() > 3 || std::stoi(part) > 255 || (parts == 0 && part != "127")) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<WebTunnelRequest> readWebTunnelRequest(const platform::PushSendFrame& send, std::string* error) {
  const hvx::Value* url = send.body.find(PushWebTunnel::kURLKey);
  const std::string* text = url ? url->stringValue() : nullptr;
  constexpr std::string_view kScheme = "http://";
  if (!text || text->rfind(kScheme, 0) != 0) {
    *error = "\"u\" must be an http: URL";
    return std::nullopt;
  }
  const size_t slash = text->find('/', kScheme.size());
  WebTunnelRequest request;
  const std::string authority = text->substr(kScheme.size(), slash == std::string::npos ? std::string::npos
                                                                                        : slash - kScheme.size());
  if (!isLoopbackAuthority(authority)) {
    *error = "\"u\" must name a loopback address";
    return std::nullopt;
  }
  request.origin = std::string(kScheme) + authority;
  request.target = slash == std::string::npos ? "/" : text->substr(slash);
  // Spaces separate the parts of an HTTP request line, so one inside the target would end it
  // early.
  if (!isHeaderValue(request.target) || request.target.find(' ') != std::string::npos) {
    *error = "\"u\" holds a character a request line cannot carry";
    return std::nullopt;
  }
  // A body that is not data is treated like a missing one: the request goes out with none.
  if (const hvx::Value* body = send.body.find(PushWebTunnel::kBodyKey); body && body->dataValue()) {
    request.body = *body->dataValue();
  }
  const hvx::Value* type = send.body.find(PushWebTunnel::kContentTypeKey);
  // A type that is missing, not text or holds a line break falls back to the default instead of
  // refusing the send.
  request.contentType = type && type->stringValue() && isHeaderValue(*type->stringValue()) ? *type->stringValue()
                                                                                           : "application/x-vexlo-plist";
  if (const hvx::Value* agent = send.body.find(PushWebTunnel::kUserAgentKey);
      agent && agent->stringValue() && isHeaderValue(*agent->stringValue())) {
    request.headers.emplace_back("User-Agent", *agent->stringValue());
  }
  if (send.headers) {
    for (const auto& [name, value] : *send.headers) {
      const std::string* headerText = value.stringValue();
      const std::string lower = lowercased(name);
      // An unusable header is dropped by itself; the rest of the request still goes out.
      if (!headerText || !isHeaderName(name) || !isHeaderValue(*headerText)) continue;
      if (std::find(std::begin(kLeftOutHeaders), std::end(kLeftOutHeaders), lower) != std::end(kLeftOutHeaders)) continue;
      request.headers.emplace_back(lower, *headerText);
    }
  }
  return request;
}

std::optional<hvx::ValueDictionary> makeWebTunnelRequest(const WebTunnelRequest& request) {
  httplib::Client client(request.origin);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  httplib::Headers headers;
  for (const auto& [name, value] : request.headers) headers.emplace(name, value);
  // The body is already compressed when it gets here, so only the header is added and the bytes
  // are sent unchanged.
  if (!request.body.empty()) headers.emplace("Content-Encoding", "gzip");
  const std::string body(request.body.begin(), request.body.end());
  httplib::Result result = client.Post(request.target, headers, body, request.contentType);
  // The result is false only when no HTTP answer came. An error status such as 500 is still an
  // answer and is passed on under the status key.
  if (!result) return std::nullopt;
  hvx::ValueDictionary answer{{PushWebTunnel::kHTTPStatusKey, hvx::Value(static_cast<int64_t>(result->status))},
                              {PushWebTunnel::kStatusKey, hvx::Value(int64_t{0})}};
  const std::string& content = result->body;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  // Tries the dictionary form first and falls back to the raw bytes; an empty answer leaves the
  // body key out.
  if (hvx::PlistDictionaryResult decoded = hvx::decodePlistDictionary(bytes, kMaxAnswerBytes)) {
    answer.set(PushWebTunnel::kResponseBodyKey, hvx::Value(std::move(*decoded.dictionary)));
  } else if (!content.empty()) {
    answer.set(PushWebTunnel::kResponseBodyKey, hvx::Value(hvx::Data(bytes.begin(), bytes.end())));
  }
  return answer;
}

}  // namespace hvx::pushd
