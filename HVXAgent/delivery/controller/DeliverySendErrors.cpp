/*
 * Builds the errors a send reports: the send domain, a code, and an info dictionary where an
 * absent description or cause leaves its key out, so a bare code gives an empty dictionary.
 */
#include "HVXAgent/delivery/controller/DeliverySendErrors.h"

#include "platform/error/HVXErrorDomains.h"

namespace hvx::delivery {

HVXError sendError(int64_t code, std::optional<std::string> description, const std::optional<HVXError>& underlying) {
  hvx::ValueDictionary info;
  if (description) info.set(kHVXErrorDescriptionKey, std::move(*description));
  // The cause is stored as its dictionary form, as in the function below.
  if (underlying) info.set(std::string(HVXUnderlyingErrorKey), underlying->dictionaryRepresentation());
  return HVXError(std::string(HVXSendErrorDomain), code, std::move(info));
}

HVXError sendErrorWithUnderlyingValue(int64_t code, const std::optional<hvx::Value>& underlying) {
  hvx::ValueDictionary info;
  if (underlying) info.set(std::string(HVXUnderlyingErrorKey), *underlying);
  return HVXError(std::string(HVXSendErrorDomain), code, std::move(info));
}

}  // namespace hvx::delivery
