#pragma once

#include <string_view>

// The error domains that the send path and its classifiers tell apart, and the user-info key
// under which an error carries the error that caused it. Values: docs/formats.md, "Errors".

// The send path's own results: the code is the send's response code.
inline constexpr std::string_view HVXSendErrorDomain = "com.vexlo.hvx.send";
// errno values of a failed system call; the code is the <errno.h> number of this host.
inline constexpr std::string_view kHVXPOSIXErrorDomain = "com.vexlo.posix";
// The HTTP stack below the URL-loading layer (the URL-loading domain itself is
// platform/delivery/URLLoadingError.h's kHVXURLLoadingErrorDomain).
inline constexpr std::string_view kHVXHTTPStackErrorDomain = "com.vexlo.http-stack";
// The remote URL connections of the messaging foundation and of the identity foundation (the
// paired device's URL loads).
inline constexpr std::string_view QLRemoteURLConnectionErrorDomain = "com.vexlo.ql.remote-url-connection";
inline constexpr std::string_view HVXRemoteURLConnectionErrorDomain = "com.vexlo.hvx.remote-url-connection";
// The local-pairing requests and the switch of the active paired device; the codes are in
// docs/formats.md, "Local pairing requests".
inline constexpr std::string_view HVXLocalPairingErrorDomain = "com.vexlo.hvx.local-pairing";

// The error that caused this one, in its dictionary form (HVXError::dictionaryRepresentation).
inline constexpr std::string_view HVXUnderlyingErrorKey = "HVXUnderlyingError";
// A client's account set-up: the refusals of the set-up request and the registration error a
// finished set-up reports; the codes are in docs/formats.md, "Request handlers".
inline constexpr std::string_view HVXAccountRegistrationErrorDomain = "com.vexlo.hvx.account-registration";
// The accessory relay token requests: 1, the request is not supported (refreshing user access
// tokens); docs/formats.md, "Request handlers".
inline constexpr std::string_view HVXDomovaAccessoryTokensErrorDomain = "com.vexlo.hvx.domova-accessory-tokens";

// Registration control requests: 1 the item could not be read or written, 3 the caller lacks
// the registration-control entitlement; docs/formats.md, "Request handlers".
inline constexpr std::string_view HVXRegistrationControlErrorDomain = "com.vexlo.hvx.registration-control";
