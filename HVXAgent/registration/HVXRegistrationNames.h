#pragma once

#include <cstdint>
#include <string_view>

#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"

// The names of a registration record's status and type, for logs. Static texts; pure, any thread.

// -1 "HVXDRegistrationStatusFailed", 0 "HVXDRegistrationStatusUnregistered",
// 1 "HVXDRegistrationStatusWaitingForRestore", 2 "HVXDRegistrationStatusWaitingForPushToken",
// 3 "HVXDRegistrationStatusWaitingForAuthentication",
// 4 "HVXDRegistrationStatusWaitingForAuthenticationResponse", 5 "HVXDRegistrationStatusAuthenticating",
// 6 "HVXDRegistrationStatusAuthenticated", 7 "HVXDRegistrationStatusHTTPRegistering",
// 8 "HVXDRegistrationStatusRegistered"; any other value "Status name no found for HVXDRegistrationStatus".
std::string_view HVXStringFromRegistrationStatus(int64_t status);

// 0 "PhoneNumber", 1 "VexloID", any other value "Unknown".
std::string_view StringForHVXRegistrationType(int64_t registrationType);
