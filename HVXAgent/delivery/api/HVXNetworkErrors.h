#pragma once

#include "platform/error/HVXError.h"

// How the send path and the peer lookup read the error of a failed server request
// (docs/formats.md, "Network errors"). Pure but for the one look-up of the push service's error
// domain; any thread.

// Whether the request is worth sending again: URL-loading and HTTP-stack codes 1, 2, 310, 311,
// -1, -998, -999, -1001 to -1006, -1008, -1009, -1011, -1019, -1200 and -2000; the push service's
// 4, 5 and 6 (when the push service library is there); the remote URL connections' -1 (messaging
// foundation) and 1, 2 (identity foundation); POSIX ENETDOWN, ENETUNREACH, ENETRESET,
// ECONNABORTED, ECONNRESET, ENOTCONN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN and EHOSTUNREACH. Any
// error with code -1009 (no internet connection), whatever its domain, sets `*wasOffline`
// (when given) to true; it is never set to false.
bool HVXShouldRetryAfterError(const HVXError& error, bool* wasOffline);

// Whether the request failed on the network: URL-loading and HTTP-stack codes 2, 310, 311, -1,
// -998, -999, -1001, -1002, -1004, -1008, -1011, -1200 and -2000; POSIX ENETRESET,
// ECONNABORTED, ECONNRESET, ENOTCONN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN and EHOSTUNREACH. No
// other domain, the push service's included.
bool HVXIsNetworkError(const HVXError& error);
