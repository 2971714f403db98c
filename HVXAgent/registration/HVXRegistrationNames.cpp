/*
 * Maps the numeric status and type of a registration to fixed names, with a fallback text for
 * numbers outside the known set.
 */
#include "HVXAgent/registration/HVXRegistrationNames.h"

#include <array>

std::string_view HVXStringFromRegistrationStatus(int64_t status) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "HVXDRegistrationStatusFailed",
      "HVXDRegistrationStatusUnregistered",
      "HVXDRegistrationStatusWaitingForRestore",
      "HVXDRegistrationStatusWaitingForPushToken",
      "HVXDRegistrationStatusWaitingForAuthentication",
      "HVXDRegistrationStatusWaitingForAuthenticationResponse",
      "HVXDRegistrationStatusAuthenticating",
      "HVXDRegistrationStatusAuthenticated",
      "HVXDRegistrationStatusHTTPRegistering",
      "HVXDRegistrationStatusRegistered",
  };
  // The range is checked before the cast below, since a status under -1 would turn into a huge
  // index.
  if (status < HVXDRegistrationStatusFailed || status > HVXDRegistrationStatusRegistered) return "Status name no found for HVXDRegistrationStatus";
  // The lowest status is -1, so subtracting it moves -1 to index 0 and 8 to index 9, the last of
  // ten.
  return kNames[static_cast<size_t>(status - HVXDRegistrationStatusFailed)];
}

std::string_view StringForHVXRegistrationType(int64_t registrationType) {
  switch (registrationType) {
    case kHVXRegistrationTypePhoneNumber:
      return "PhoneNumber";
    case kHVXRegistrationTypeAccount:
      return "VexloID";
    default:
      return "Unknown";
  }
}
