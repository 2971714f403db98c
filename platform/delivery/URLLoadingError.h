#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/HVXError.h"

// The platform's URL-loading errors: what the HTTP delivery reports when a request did not
// reach an answer. The codes are the ones the send path classifies (retry, offline, network
// failure). Their result code is always kPXMessageDeliveryNoResultCode.
inline constexpr std::string_view kHVXURLLoadingErrorDomain = "com.vexlo.url-loading";

enum HVXURLLoadingErrorCode : int64_t {
  HVXURLLoadingErrorUnknown = -1,                  // a failure with no closer code ("curl-code" says which)
  HVXURLLoadingErrorTimedOut = -1001,              // no answer within the message's time-out
  HVXURLLoadingErrorCannotFindHost = -1003,        // the host name did not resolve
  HVXURLLoadingErrorCannotConnectToHost = -1004,   // nothing accepted the connection
  HVXURLLoadingErrorNetworkConnectionLost = -1005, // the connection broke before the whole answer came
  HVXURLLoadingErrorNotConnectedToInternet = -1009,// no route to the network
  HVXURLLoadingErrorSecureConnectionFailed = -1200,// the TLS handshake or the server's certificate failed
};

namespace hvx {

// The error of that code; userInfo "reason" (libcurl's text) and "curl-code" when given (>= 0).
HVXError urlLoadingError(HVXURLLoadingErrorCode code, std::string reason, int64_t curlCode = -1);

}  // namespace hvx
