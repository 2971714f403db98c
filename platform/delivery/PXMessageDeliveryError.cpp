/*
 * Builds the errors of the delivery domain, putting the detail a caller may need into userInfo.
 */
#include "platform/delivery/PXMessageDeliveryError.h"

namespace hvx {

HVXError messageDeliveryError(PXMessageDeliveryErrorCode code, const std::vector<std::string>& missingKeys) {
  hvx::ValueDictionary info;
  // For other codes missingKeys is ignored and userInfo stays empty. With this code the key is set
  // even for an empty list, as an empty array.
  if (code == PXMessageDeliveryErrorMissingRequiredKeys) {
    hvx::Value::Array names;
    for (const std::string& name : missingKeys) names.emplace_back(name);
    info.set("missing-keys", hvx::Value(std::move(names)));
  }
  return HVXError(std::string(PXMessageDeliveryErrorDomain), code, std::move(info));
}

HVXError messageDeliveryErrorWithReason(PXMessageDeliveryErrorCode code, std::string reason) {
  hvx::ValueDictionary info;
  info.set("reason", hvx::Value(std::move(reason)));
  return HVXError(std::string(PXMessageDeliveryErrorDomain), code, std::move(info));
}

}  // namespace hvx
