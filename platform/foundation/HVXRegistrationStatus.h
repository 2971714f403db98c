#pragma once

#include <cstdint>
#include <string_view>

namespace hvx {

// The name of an account registration status, for logs: -1 "HVXRegistrationStatusFailed",
// 0 "HVXRegistrationStatusUnknown" (none stored yet), 1 "HVXRegistrationStatusUnregistered",
// 2 "HVXRegistrationStatusAuthenticating", 3 "HVXRegistrationStatusAuthenticated",
// 4 "HVXRegistrationStatusRegistering", 5 "HVXRegistrationStatusRegistered"; any other value
// "HVXRegistrationStatusInvalid". The text is static. Pure, any thread.
std::string_view _HVXStringFromHVXRegistrationStatus(int64_t status);

}  // namespace hvx
