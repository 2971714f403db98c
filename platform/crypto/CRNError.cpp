/*
 * Formats an error as domain, code and message, and fills one in when the caller supplied a place.
 */
#include "platform/crypto/CRNError.h"

std::string CRNError::description() const {
  return std::string(kCRNErrorDomain) + " " + std::to_string(code) + ": " + message;
}

namespace hvx::crypto {

void setCRNError(CRNError* out, int64_t code, std::string message) {
  if (!out) return;
  out->code = code;
  out->message = std::move(message);
}

}  // namespace hvx::crypto
