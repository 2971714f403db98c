#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"

#include <limits>

namespace {

constexpr double kHVXRemoteURLMaxTimeoutSeconds = 600;

}  // namespace

// An HTTP token (method, header name): letters, digits and !#$%&'*+-.^_`|~, at most 64.
bool HVXRemoteURLIsHTTPToken(const std::string& text) {
  // The length check also bounds the scan below; an empty name is not a token.
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A line break or NUL inside a value could end the header line early and turn the rest into lines
// of its own, so one such character refuses the value. An empty value is accepted.
bool HVXRemoteURLIsHeaderValue(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return text.size() <= 8192;
}

namespace {

// Reads a flag stored either as a boolean or as a number, where non-zero means true. A missing key
// or a value of another type gives false, so a malformed option does not refuse the request.
bool remoteURLArchiveBool(const hvx::ValueDictionary& dictionary, const char* key) {
  const hvx::Value* value = dictionary.find(key);
  if (!value) return false;
  if (std::optional<bool> flag = value->boolValue()) return *flag;
  if (std::optional<int64_t> number = value->int64Value()) return *number != 0;
  return false;
}

int32_t remoteURLArchiveInt(const hvx::ValueDictionary& dictionary, const char* key) {
  const hvx::Value* value = dictionary.find(key);
  std::optional<int64_t> number = value ? value->int64Value() : std::nullopt;
  // Out-of-range numbers become 0 instead of being narrowed: 4294967297 cast to 32 bits would
  // otherwise turn into 1.
  if (!number || *number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(*number);
}

}  // namespace

std::optional<platform::RemoteURLRequest> HVXDecodeRemoteURLRequestArchive(const hvx::Value* archive, std::string* reason) {
  auto refuse = [reason](const char* why) -> std::optional<platform::RemoteURLRequest> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (!archive) return refuse("no request");
  const hvx::ValueDictionary* fields = archive->dictionaryValue();
  if (!fields) return refuse("the request is not a dictionary");
  platform::RemoteURLRequest request;
  const hvx::Value* url = fields->find("URL");
  if (!url || !url->stringValue() || url->stringValue()->empty()) return refuse("the request has no URL");
  request.url = *url->stringValue();
  if (const hvx::Value* method = fields->find("HTTPMethod")) {
    if (!method->stringValue() || !HVXRemoteURLIsHTTPToken(*method->stringValue())) return refuse("bad HTTPMethod");
    request.method = *method->stringValue();
  }
  if (const hvx::Value* headers = fields->find("HTTPHeaderFields")) {
    if (!headers->dictionaryValue()) return refuse("HTTPHeaderFields is not a dictionary");
    for (const auto& [name, value] : *headers->dictionaryValue()) {
      const std::string* text = value.stringValue();
      if (!HVXRemoteURLIsHTTPToken(std::string(name)) || !text || !HVXRemoteURLIsHeaderValue(*text)) {
        return refuse("bad header field");
      }
      request.headers.emplace_back(std::string(name), *text);
    }
  }
  if (const hvx::Value* body = fields->find("HTTPBody")) {
    if (!body->dataValue()) return refuse("HTTPBody is not data");
    request.body = *body->dataValue();
  }
  if (const hvx::Value* timeout = fields->find("TimeoutInterval")) {
    std::optional<double> seconds = timeout->doubleValue();
    if (!seconds) {
      if (std::optional<int64_t> whole = timeout->int64Value()) seconds = static_cast<double>(*whole);
    }
    if (!seconds || !(*seconds > 0) || !(*seconds <= kHVXRemoteURLMaxTimeoutSeconds)) {
      return refuse("bad TimeoutInterval");
    }
    request.timeoutSeconds = *seconds;
  }
  return request;
}

// Writes the same keys that HVXDecodeRemoteURLRequestArchive reads. The method and the timeout are
// written even when they hold their defaults; empty headers and an empty body are left out, which
// the decoder treats as absent.
hvx::Value HVXRemoteURLRequestArchive(const platform::RemoteURLRequest& request) {
  hvx::ValueDictionary headers;
  for (const auto& [name, value] : request.headers) headers.set(name, hvx::Value(value));
  hvx::ValueDictionary fields{{"URL", hvx::Value(request.url)},
                              {"HTTPMethod", hvx::Value(request.method)},
                              {"TimeoutInterval", hvx::Value(request.timeoutSeconds)}};
  if (!headers.empty()) fields.set("HTTPHeaderFields", hvx::Value(std::move(headers)));
  if (!request.body.empty()) fields.set("HTTPBody", hvx::Value(request.body));
  return hvx::Value(std::move(fields));
}

hvx::Value HVXRemoteURLResponseArchive(const platform::RemoteURLResponse& response) {
  hvx::ValueDictionary headers;
  // A dictionary has one value per name, so "Vary: Accept" followed by "Vary: Origin" ends up as
  // "Accept, Origin", in the order the response lists them.
  for (const auto& [name, value] : response.headers) {
    // Repeated fields join as one, comma-separated.
    if (hvx::Value* existing = headers.find(name); existing && existing->stringValue()) {
      *existing = hvx::Value(*existing->stringValue() + ", " + value);
    } else {
      headers.set(name, hvx::Value(value));
    }
  }
  return hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value(response.url)},
                                         {"StatusCode", hvx::Value(response.statusCode)},
                                         {"HTTPVersion", hvx::Value(response.httpVersion)},
                                         {"HeaderFields", hvx::Value(std::move(headers))}});
}

hvx::Value HVXRemoteURLErrorArchive(int64_t code, const std::string& description, int64_t curlCode,
                                    const std::string& domain) {
  hvx::ValueDictionary userInfo{{"NSLocalizedDescription", hvx::Value(description)}};
  if (curlCode != 0) userInfo.set("CurlCode", hvx::Value(curlCode));
  return hvx::Value(hvx::ValueDictionary{{"domain", hvx::Value(domain.empty() ? std::string(kHVXRemoteURLErrorDomain) : domain)},
                                         {"code", hvx::Value(code)},
                                         {"userInfo", hvx::Value(std::move(userInfo))}});
}

std::optional<HVXRemoteURLLocalRequest> HVXDecodeRemoteURLLocalRequest(const hvx::ValueDictionary& dictionary,
                                                                       std::string* reason) {
  // A missing "request" key arrives as a null archive, which the decoder refuses with "no
  // request", so no separate check is needed here.
  std::optional<platform::RemoteURLRequest> request = HVXDecodeRemoteURLRequestArchive(dictionary.find("request"), reason);
  if (!request) return std::nullopt;
  HVXRemoteURLLocalRequest local;
  local.request = std::move(*request);
  local.tryForceCellular = remoteURLArchiveBool(dictionary, "tryForceCellular");
  local.alwaysForceCellular = remoteURLArchiveBool(dictionary, "alwaysForceCelluar");
  local.requireHVXHost = remoteURLArchiveBool(dictionary, "requireHVXHost");
  local.shouldUsePipelining = remoteURLArchiveBool(dictionary, "shouldUsePipelining");
  local.concurrentConnections = remoteURLArchiveInt(dictionary, "concurrentConnections");
  local.disableKeepAlive = remoteURLArchiveBool(dictionary, "disableKeepAlive");
  local.keepAliveWifi = remoteURLArchiveInt(dictionary, "keepAliveWifi");
  local.keepAliveCell = remoteURLArchiveInt(dictionary, "keepAliveCell");
  // A value that is not a string is ignored and the identifier stays empty.
  if (const hvx::Value* bundle = dictionary.find("dataUsageBundleIdentifier"); bundle && bundle->stringValue()) {
    local.dataUsageBundleIdentifier = *bundle->stringValue();
  }
  return local;
}
