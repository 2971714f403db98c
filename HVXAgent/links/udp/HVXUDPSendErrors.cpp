/*
 * Sorts the errno of a failed send into a link result by a pure switch, setting the temporary flag
 * just for the unreachable-host group.
 */
#include "HVXAgent/links/udp/HVXUDPSendErrors.h"

#include <cerrno>

HVXUDPSendError HVXUDPSendErrorForErrno(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled just where the two numbers differ; where they are equal, a second label would be a
    // duplicate case.
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
      return {HVXLinkSendResultTryAgain, false};
    case EDESTADDRREQ:
    case ENOTCONN:
      return {HVXLinkSendResultNotConnected, false};
    case EMSGSIZE:
      return {HVXLinkSendResultMessageTooBig, false};
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return {HVXLinkSendResultHostDown, true};
    case ECONNRESET:
      return {HVXLinkSendResultRemoteDown, false};
    case EISCONN:
      return {HVXLinkSendResultAlreadyConnected, false};
    default:
      return {HVXLinkSendResultUnknownError, false};
  }
}
