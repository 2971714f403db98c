#pragma once

#include <cstdint>

#include "platform/log/LogHandle.h"

namespace hvx::authentication {

// The account authentication and identification centers log to the registration log.
inline constexpr hvx::LogHandle kAuthenticationLog = OSLogHandleForRegistrationCategory("Registration");

// Registration error codes the center reports (the daemon's registration error table).
inline constexpr int64_t kRegistrationErrorCancelled = 0;
inline constexpr int64_t kRegistrationErrorDeniedByUser = 2;
inline constexpr int64_t kRegistrationErrorTooManySMS = 3;
inline constexpr int64_t kRegistrationErrorTooManyDeliveryFailures = 4;
inline constexpr int64_t kRegistrationErrorGarbageSignature = 5;
inline constexpr int64_t kRegistrationErrorGarbagePhoneNumber = 6;
inline constexpr int64_t kRegistrationErrorServerError = 9;
inline constexpr int64_t kRegistrationErrorInvalidLogin = 16;
inline constexpr int64_t kRegistrationErrorInvalidPassword = 17;
inline constexpr int64_t kRegistrationErrorLoginFailed = 18;
inline constexpr int64_t kRegistrationErrorNewPasswordNeeded = 20;
inline constexpr int64_t kRegistrationErrorPermanentlyBlocked = 21;
inline constexpr int64_t kRegistrationErrorUnconfirmedAlias = 23;
inline constexpr int64_t kRegistrationErrorAliasLegacyOrInactive = 24;
inline constexpr int64_t kRegistrationErrorAliasNotAvailable = 25;
inline constexpr int64_t kRegistrationErrorAliasInUse = 26;
inline constexpr int64_t kRegistrationErrorNotAuthorized = 27;
inline constexpr int64_t kRegistrationErrorBadInvitationContext = 28;
inline constexpr int64_t kRegistrationErrorTokenStatus5100 = 33;
inline constexpr int64_t kRegistrationErrorTokenStatus5103 = 34;
// The user switched phone-number registration off (the text table has no entry for it).
inline constexpr int64_t kRegistrationErrorSMSDisabledByUser = 35;

}  // namespace hvx::authentication
