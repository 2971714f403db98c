#pragma once

#include <cstdint>

namespace hvx::directoryd {

// The result codes ("status") hvx-directoryd answers (docs/formats.md, "Directory server").
inline constexpr int64_t kStatusSuccess = 0;
inline constexpr int64_t kStatusWrongAccountToken = 5000;   // profile ID and account token do not match
inline constexpr int64_t kStatusBadPushToken = 5006;        // the push certificate does not belong to the token
inline constexpr int64_t kStatusWrongPassword = 5012;       // login or password wrong
inline constexpr int64_t kStatusNotAuthorized = 5029;       // a refused hard deregistration; a URI not the user's
inline constexpr int64_t kStatusBadSignature = 5032;        // a signature missing, wrong, stale or replayed
inline constexpr int64_t kStatusUnknownCertificate = 5033;  // a certificate this server did not issue to that user
inline constexpr int64_t kStatusHandleNotLinked = 5036;
inline constexpr int64_t kStatusHandleInUse = 5038;
inline constexpr int64_t kStatusHandleLinked = 5051;
inline constexpr int64_t kStatusVettingSent = 5052;
inline constexpr int64_t kStatusBadInvitationContext = 5059;

// Times the server gives, well above any test's bound.
inline constexpr int64_t kNextHeartbeatSeconds = 86400;
inline constexpr int64_t kDependentRegistrationsTTLSeconds = 30 * 86400;
inline constexpr int64_t kSessionTokenExpiresSeconds = 30 * 86400;
inline constexpr int64_t kSessionTokenRefreshSeconds = 15 * 86400;
// How long the accessory relay tokens and service user IDs it hands out are said to last.
inline constexpr int64_t kRelayTokenSeconds = 86400;
// How far a nonce's time may be from the server's clock, in seconds.
inline constexpr double kNonceWindowSeconds = 300;

}  // namespace hvx::directoryd
