#include "platform/foundation/HVXRegistrationStatus.h"

namespace hvx {

std::string_view _HVXStringFromHVXRegistrationStatus(int64_t status) {
  switch (status) {
    case -1: return "HVXRegistrationStatusFailed";
    case 0: return "HVXRegistrationStatusUnknown";
    case 1: return "HVXRegistrationStatusUnregistered";
    case 2: return "HVXRegistrationStatusAuthenticating";
    case 3: return "HVXRegistrationStatusAuthenticated";
    case 4: return "HVXRegistrationStatusRegistering";
    case 5: return "HVXRegistrationStatusRegistered";
    default: return "HVXRegistrationStatusInvalid";
  }
}

}  // namespace hvx
