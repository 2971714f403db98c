#pragma once

#include "HVXAgent/links/api/HVXLinkSendResult.h"

// What a failed send on a UDP link answers for the error number it failed with.
struct HVXUDPSendError {
  HVXLinkSendResult result;
  bool temporary;  // a host-down kind: the link marks a temporary error
};

// EAGAIN, ENOBUFS → TryAgain; EDESTADDRREQ, ENOTCONN → NotConnected; EMSGSIZE → MessageTooBig;
// EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH → HostDown (temporary);
// ECONNRESET → RemoteDown; EISCONN → AlreadyConnected; any other → UnknownError. Pure.
HVXUDPSendError HVXUDPSendErrorForErrno(int error);
