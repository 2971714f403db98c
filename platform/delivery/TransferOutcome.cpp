/*
 * Turns the raw result of one libcurl transfer into the outcome the delivery acts on: a response,
 * or an error with its time-out and retry marks. The checks run in a fixed order, from the
 * verdicts the result carries in its own fields, through libcurl's code, to decoding the body, and
 * the first that applies ends the reading.
 */
#include "platform/delivery/TransferOutcome.h"

#include <cerrno>

#include "platform/delivery/DeliveryResponse.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/URLLoadingError.h"

namespace hvx::delivery {
namespace {

HVXURLLoadingErrorCode codeOfFailure(CURLcode code, int64_t osErrno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HVXURLLoadingErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HVXURLLoadingErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      // libcurl has one code for a failed connect, so the errno tells the cases apart: ENETUNREACH
      // gives NotConnectedToInternet, ECONNREFUSED gives CannotConnectToHost.
      return osErrno == ENETUNREACH || osErrno == ENETDOWN ? HVXURLLoadingErrorNotConnectedToInternet
                                                            : HVXURLLoadingErrorCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HVXURLLoadingErrorNetworkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HVXURLLoadingErrorSecureConnectionFailed;
    default:
      return HVXURLLoadingErrorUnknown;
  }
}

// Time-outs, TLS failures and unknown codes are left out, so their outcomes keep transient false.
bool isTransient(HVXURLLoadingErrorCode code) {
  return code == HVXURLLoadingErrorCannotFindHost || code == HVXURLLoadingErrorCannotConnectToHost ||
         code == HVXURLLoadingErrorNetworkConnectionLost || code == HVXURLLoadingErrorNotConnectedToInternet;
}

}  // namespace

AttemptOutcome outcomeOfTransfer(const TransferResult& result) {
  AttemptOutcome outcome;
  // Only this branch sets outcome.timedOut. A CURLE_OPERATION_TIMEDOUT without the flag gets the
  // same error code further down but leaves the mark false.
  if (result.timedOut) {
    outcome.timedOut = true;
    outcome.error = hvx::urlLoadingError(HVXURLLoadingErrorTimedOut, result.errorText);
    return outcome;
  }
  if (result.refusedAddress) {
    outcome.error = hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorInsecureURL,
                                                        "plain http: to an address that is not loopback");
    return outcome;
  }
  if (result.bodyTooLarge) {
    outcome.error = badResponseError(result.httpStatus, "the answer is too large");
    return outcome;
  }
  if (result.code != CURLE_OK) {
    const HVXURLLoadingErrorCode code = codeOfFailure(result.code, result.osErrno);
    // The libcurl code goes along because several share one URL-loading code: CURLE_RECV_ERROR and
    // CURLE_PARTIAL_FILE both become -1005.
    outcome.error = hvx::urlLoadingError(code, result.errorText, static_cast<int64_t>(result.code));
    outcome.transient = isTransient(code);
    return outcome;
  }
  DeliveryResponse answer = decodeDeliveryResponse(result.httpStatus, result.contentEncoding, result.body);
  outcome.response = std::move(answer.response);
  outcome.error = std::move(answer.error);
  return outcome;
}

}  // namespace hvx::delivery
