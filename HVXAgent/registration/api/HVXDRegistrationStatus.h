#pragma once

#include <cstdint>

// A registration record's type and status as the whole registration machinery compares them:
// the status values are ordered (at least authenticated from 6, in server registration from 7).
// Names for logs: HVXStringFromRegistrationStatus and StringForHVXRegistrationType.

// HVXVexloRegistration::registrationType.
inline constexpr int64_t kHVXRegistrationTypePhoneNumber = 0;  // proven by an SMS round trip
inline constexpr int64_t kHVXRegistrationTypeAccount = 1;      // proven by an account token

// HVXVexloRegistration::registrationStatus.
enum HVXDRegistrationStatus : int64_t {
  HVXDRegistrationStatusFailed = -1,
  HVXDRegistrationStatusUnregistered = 0,
  HVXDRegistrationStatusWaitingForRestore = 1,
  HVXDRegistrationStatusWaitingForPushToken = 2,
  HVXDRegistrationStatusWaitingForAuthentication = 3,
  HVXDRegistrationStatusWaitingForAuthenticationResponse = 4,
  HVXDRegistrationStatusAuthenticating = 5,
  HVXDRegistrationStatusAuthenticated = 6,
  HVXDRegistrationStatusHTTPRegistering = 7,
  HVXDRegistrationStatusRegistered = 8,
};

inline constexpr int64_t kHVXDRegistrationStatusRegistered = HVXDRegistrationStatusRegistered;
