/*
 * Builds the error for a request that reached no answer, adding details to userInfo only when they
 * are given.
 */
#include "platform/delivery/URLLoadingError.h"

namespace hvx {

HVXError urlLoadingError(HVXURLLoadingErrorCode code, std::string reason, int64_t curlCode) {
  hvx::ValueDictionary info;
  if (!reason.empty()) info.set("reason", hvx::Value(std::move(reason)));
  // The default of -1 leaves the key out; 0 would be recorded.
  if (curlCode >= 0) info.set("curl-code", hvx::Value(curlCode));
  return HVXError(std::string(kHVXURLLoadingErrorDomain), code, std::move(info));
}

}  // namespace hvx
