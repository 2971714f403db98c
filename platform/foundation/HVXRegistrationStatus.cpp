/*
 * Turns a registration status number into the name of its enumerator through a single switch that
 * keeps no state.
 */
#include "platform/foundation/HVXRegistrationStatus.h"

namespace hvx {

std::string_view _HVXStringFromHVXRegistrationStatus(int64_t status) {
  switch (status) {
    case HVXRegistrationStatusFailed: return "HVXRegistrationStatusFailed";
    case HVXRegistrationStatusUnknown: return "HVXRegistrationStatusUnknown";
    case HVXRegistrationStatusUnregistered: return "HVXRegistrationStatusUnregistered";
    case HVXRegistrationStatusAuthenticating: return "HVXRegistrationStatusAuthenticating";
    case HVXRegistrationStatusAuthenticated: return "HVXRegistrationStatusAuthenticated";
    case HVXRegistrationStatusRegistering: return "HVXRegistrationStatusRegistering";
    case HVXRegistrationStatusRegistered: return "HVXRegistrationStatusRegistered";
    // The argument is a plain integer, so a value outside the enumeration, such as 6 or -2, can
    // arrive here and still gets a printable name.
    default: return "HVXRegistrationStatusInvalid";
  }
}

}  // namespace hvx
