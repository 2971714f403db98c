#pragma once

#include <cstdint>
#include <string_view>

// The registration status of an account (HVXDAccount::registrationStatus), as stored in its
// registration info; values: docs/formats.md. An int64_t wherever it travels or is stored.
enum HVXRegistrationStatus : int64_t {
  HVXRegistrationStatusFailed = -1,
  HVXRegistrationStatusUnknown = 0,  // none stored yet
  HVXRegistrationStatusUnregistered = 1,
  HVXRegistrationStatusAuthenticating = 2,
  HVXRegistrationStatusAuthenticated = 3,
  HVXRegistrationStatusRegistering = 4,
  HVXRegistrationStatusRegistered = 5,
};

namespace hvx {

// The name of an account registration status, for logs: -1 "HVXRegistrationStatusFailed",
// 0 "HVXRegistrationStatusUnknown" (none stored yet), 1 "HVXRegistrationStatusUnregistered",
// 2 "HVXRegistrationStatusAuthenticating", 3 "HVXRegistrationStatusAuthenticated",
// 4 "HVXRegistrationStatusRegistering", 5 "HVXRegistrationStatusRegistered"; any other value
// "HVXRegistrationStatusInvalid". The text is static. Pure, any thread.
std::string_view _HVXStringFromHVXRegistrationStatus(int64_t status);

}  // namespace hvx
