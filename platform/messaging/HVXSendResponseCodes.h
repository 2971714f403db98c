#pragma once

#include <cstdint>

namespace hvx {

// The response codes a send reports to its completion and a client hears in its update; as an
// error of HVXSendErrorDomain the code is the error's code (docs/formats.md, "Account send" and
// "Outgoing router").
inline constexpr int64_t kSendResponseNoDestination = 1;
inline constexpr int64_t kSendResponseFailed = 2;
inline constexpr int64_t kSendResponseSenderMismatch = 7;
inline constexpr int64_t kSendResponseRegistrationNotActive = 9;
inline constexpr int64_t kSendResponseDataProtectionClassUnavailable = 18;
inline constexpr int64_t kSendResponseAttachedFileNotPersisted = 22;
inline constexpr int64_t kSendResponseDestinationDeviceNotActive = 24;
inline constexpr int64_t kSendResponseClassAEncryptionFailed = 26;
inline constexpr int64_t kSendResponseClassAKeysMissing = 27;

}  // namespace hvx
