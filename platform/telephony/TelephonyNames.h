#pragma once

#include <cstdint>
#include <string_view>

// The names the telephony service uses: its notifications, the keys of its dictionaries and the
// error pairs of its calls. Values: docs/formats.md, "Telephony simulator".
namespace platform {

// Notifications of the telephony service's own notification centre (TelephonyService).
// The phone-number-registration request ended: "result" (bool) and, on delivery, an optional
// "response-timeout" (seconds).
inline constexpr std::string_view kTelephonyRegistrationRequestFinishedNotification =
    "com.vexlo.telephony.registration-request-finished";
// The carrier's reply arrived: "phone-number", "signature" and, where the service defines one,
// the response status (TelephonyService::responseStatusKey).
inline constexpr std::string_view kTelephonyRegistrationResponseNotification =
    "com.vexlo.telephony.registration-response";
inline constexpr std::string_view kTelephonyPhoneNumberChangedNotification = "com.vexlo.telephony.phone-number-changed";
inline constexpr std::string_view kTelephonyPhoneNumberRegistrationStateChangedNotification =
    "com.vexlo.telephony.phone-number-registration-state-changed";

// The system-wide notify name the telephony daemon posts each time it (re)starts.
inline constexpr std::string_view kTelephonyDaemonReadyNotification = "com.vexlo.telephony.daemon-ready";

// The phone-number-registration request.
inline constexpr std::string_view kTelephonyRegistrationTokenKey = "registration-token";  // data: the push token
inline constexpr std::string_view kTelephonyAttemptCountKey = "attempt-count";           // integer: SMS sent so far

// The reports.
inline constexpr std::string_view kTelephonyResultKey = "result";
inline constexpr std::string_view kTelephonyResponseTimeoutKey = "response-timeout";
inline constexpr std::string_view kTelephonyPhoneNumberKey = "phone-number";
inline constexpr std::string_view kTelephonySignatureKey = "signature";
// The response status and its success value, on a service that defines them.
inline constexpr std::string_view kTelephonyResponseStatusKey = "status";
inline constexpr std::string_view kTelephonyResponseStatusSuccess = "success";

// Error domains of the calls: 0 none, 1 the service refused, 2 its daemon could not be reached.
inline constexpr int64_t kTelephonyErrorDomainNone = 0;
inline constexpr int64_t kTelephonyErrorDomainService = 1;
inline constexpr int64_t kTelephonyErrorDomainUnreachable = 2;
// Codes of domain 1.
inline constexpr int64_t kTelephonyErrorCodeBadRequest = 22;
inline constexpr int64_t kTelephonyErrorCodeStopIdentification = 45;
// The code of domain 2.
inline constexpr int64_t kTelephonyErrorCodeNoDaemon = 1;

}  // namespace platform
