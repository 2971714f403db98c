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

// Cellular data. The data-status notification carries the data-status dictionary.
inline constexpr std::string_view kTelephonyDataStatusChangedNotification = "com.vexlo.telephony.data-status-changed";
inline constexpr std::string_view kTelephonyDataAttachedKey = "attached";    // integer
inline constexpr std::string_view kTelephonyDataActiveKey = "active";        // integer
inline constexpr std::string_view kTelephonyDataContextIDKey = "context-id";  // integer
inline constexpr std::string_view kTelephonyDataIndicatorKey = "data-indicator";  // text below
inline constexpr std::string_view kTelephonyDataIndicatorNone = "none";
inline constexpr std::string_view kTelephonyDataIndicator3G = "3G";
inline constexpr std::string_view kTelephonyDataIndicator35G = "3.5G";
inline constexpr std::string_view kTelephonyDataIndicator375G = "3.75G";
inline constexpr std::string_view kTelephonyInternetDataService = "internet";
// Radio technology texts.
inline constexpr std::string_view kTelephonyTechnologyGSM = "GSM";
inline constexpr std::string_view kTelephonyTechnologyGSMCompact = "GSMCompact";
inline constexpr std::string_view kTelephonyTechnologyUTRAN = "UTRAN";
inline constexpr std::string_view kTelephonyTechnologyCDMA1x = "CDMA1x";
inline constexpr std::string_view kTelephonyTechnologyCDMAEVDO = "CDMAEVDO";
inline constexpr std::string_view kTelephonyTechnologyCDMAHybrid = "CDMAHybrid";
inline constexpr std::string_view kTelephonyTechnologyEHRPD = "eHRPD";
inline constexpr std::string_view kTelephonyTechnologyLTE = "LTE";
inline constexpr std::string_view kTelephonyTechnologyTDSCDMA = "TDSCDMA";
// Packet filter and drop request keys.
inline constexpr std::string_view kTelephonyQoSIPv4FamilyKey = "ipv4";
inline constexpr std::string_view kTelephonyQoSIPv6FamilyKey = "ipv6";
inline constexpr std::string_view kTelephonyQoSUniqueTagKey = "unique-tag";
inline constexpr std::string_view kTelephonyQoSSourceIPKey = "source-ip";
inline constexpr std::string_view kTelephonyQoSSourcePortKey = "source-port";
inline constexpr std::string_view kTelephonyQoSDestinationIPKey = "destination-ip";
inline constexpr std::string_view kTelephonyQoSDestinationPortKey = "destination-port";
inline constexpr std::string_view kTelephonyQoSFamilyKey = "family";
inline constexpr std::string_view kTelephonyQoSPayloadTypeKey = "payload-type";
inline constexpr std::string_view kTelephonyQoSOffsetBytesKey = "offset-bytes";
inline constexpr std::string_view kTelephonyQoSTransactionIDKey = "transaction-id";
inline constexpr std::string_view kTelephonyQoSTimestampValueKey = "timestamp-value";
inline constexpr std::string_view kTelephonyQoSDropOperationKey = "drop-operation";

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
