#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/urlconnection/QLRemoteURLConnection.h"
#include "platform/value/Value.h"

// The URL request, response and error archives of the agent's local requests and replies
// (docs/formats.md, "The URL agent's local requests").

// The request archive; absent (with `reason`) when it is missing or not a request.
std::optional<platform::RemoteURLRequest> HVXDecodeRemoteURLRequestArchive(const hvx::Value* archive, std::string* reason);
hvx::Value HVXRemoteURLRequestArchive(const platform::RemoteURLRequest& request);
hvx::Value HVXRemoteURLResponseArchive(const platform::RemoteURLResponse& response);
// {"domain", "code", "userInfo": {"NSLocalizedDescription", "CurlCode" when not 0}}; an empty
// domain is kHVXRemoteURLErrorDomain.
hvx::Value HVXRemoteURLErrorArchive(int64_t code, const std::string& description, int64_t curlCode = 0,
                                    const std::string& domain = std::string());

// What a request archive's method and header names may be (an HTTP token of at most 64
// characters), and its header values (no CR, LF or NUL; at most 8192 bytes).
bool HVXRemoteURLIsHTTPToken(const std::string& text);
bool HVXRemoteURLIsHeaderValue(const std::string& text);

// The error domain of every error archive the agent sends.
inline constexpr const char* kHVXRemoteURLErrorDomain = "com.vexlo.hvx.remote-url-connection";
// Codes beyond RemoteURLLoadErrorCode's: the request could not be read, the load ended unanswered.
inline constexpr int64_t kHVXRemoteURLErrorBadRequest = 20;
inline constexpr int64_t kHVXRemoteURLErrorNotCompleted = 21;

// One local load request: the decoded request and its options.
struct HVXRemoteURLLocalRequest {
  platform::RemoteURLRequest request;
  bool tryForceCellular = false;
  bool alwaysForceCellular = false;
  bool requireHVXHost = false;
  bool shouldUsePipelining = false;
  int32_t concurrentConnections = 0;
  bool disableKeepAlive = false;
  int32_t keepAliveWifi = 0;
  int32_t keepAliveCell = 0;
  std::string dataUsageBundleIdentifier;
};

// Absent (with `reason`) when "request" is missing or undecodable; a missing boolean reads as
// false and a missing integer as 0.
std::optional<HVXRemoteURLLocalRequest> HVXDecodeRemoteURLLocalRequest(const hvx::ValueDictionary& dictionary,
                                                                       std::string* reason);
