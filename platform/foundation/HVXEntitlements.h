#pragma once

#include <string_view>

// Entitlement names: the keys of conf/entitlements.plist. A value there is a list of service
// identifiers (the entitlement holds for those services) or a boolean. Values: docs/formats.md.

// Read at client admission, in this order.
inline constexpr std::string_view kHVXRegistrationEntitlement = "com.vexlo.private.hvx.registration";
inline constexpr std::string_view kHVXMessagingEntitlement = "com.vexlo.private.hvx.messaging";
inline constexpr std::string_view kHVXSessionEntitlement = "com.vexlo.private.hvx.session";
inline constexpr std::string_view kHVXRegistrationResetEntitlement = "com.vexlo.private.hvx.registration-reset";
inline constexpr std::string_view kHVXNimbroSignInHackEntitlement = "com.vexlo.private.hvx.nimbro-sign-in-hack";
inline constexpr std::string_view kHVXEncryptionKeysEntitlement = "com.vexlo.private.hvx.encryption-keys";
inline constexpr std::string_view kHVXHighPriorityMessagingEntitlement =
    "com.vexlo.private.hvx.high-priority-messaging";
inline constexpr std::string_view kHVXUrgentPriorityMessagingEntitlement =
    "com.vexlo.private.hvx.urgent-priority-messaging";
inline constexpr std::string_view kHVXVelithEntitlement = "com.vexlo.private.hvx.velith";
inline constexpr std::string_view kHVXSelfSessionEntitlement = "com.vexlo.private.hvx.self-session";
inline constexpr std::string_view kHVXDeviceUUIDEntitlement = "com.vexlo.private.hvx.device-uuid";
inline constexpr std::string_view kHVXSessionPrivateEntitlement = "com.vexlo.private.hvx.session-private";
inline constexpr std::string_view kHVXBypassSizeCheckEntitlement = "com.vexlo.private.hvx.bypass-size-check";
inline constexpr std::string_view kHVXPreferInfraWiFiEntitlement = "com.vexlo.private.hvx.prefer-infra-wifi";
inline constexpr std::string_view kHVXLinkPreferencesEntitlement = "com.vexlo.private.hvx.link-preferences";
inline constexpr std::string_view kHVXLocalPairingEntitlement = "com.vexlo.private.hvx.local-pairing";
inline constexpr std::string_view kHVXLocalPairingAPIEntitlement = "com.vexlo.private.hvx.local-pairing-api";
inline constexpr std::string_view kHVXAccountSyncEntitlement = "com.vexlo.private.hvx.account-sync";
inline constexpr std::string_view kHVXAllowedTrafficClasses = "com.vexlo.private.hvx.allowed-traffic-classes";
inline constexpr std::string_view kHVXKeyRollingEntitlement = "com.vexlo.private.hvx.key-rolling";
inline constexpr std::string_view kHVXReportQalmoSpamEntitlement = "com.vexlo.private.hvx.report-qalmo-spam";
inline constexpr std::string_view kHVXForceEncryptionOffEntitlement = "com.vexlo.private.hvx.force-encryption-off";
inline constexpr std::string_view kHVXSubServicesEntitlement = "com.vexlo.private.hvx.sub-services";
inline constexpr std::string_view kHVXVexloCareServicesEntitlement = "com.vexlo.private.hvx.vexlo-care-services";
inline constexpr std::string_view kHVXRegistrationControlEntitlement = "com.vexlo.private.hvx.registration-control";
// The accessory relay token requests, granted for the multiplex service they act for (or as a
// boolean); held by the home-automation client.
inline constexpr std::string_view kHVXDomovaAccessoryTokensEntitlement =
    "com.vexlo.private.hvx.domova-accessory-tokens";
// The Nimbro sign-in, update and sign-out requests (a boolean grant).
inline constexpr std::string_view kHVXNimbroSignInEntitlement = "com.vexlo.private.hvx.nimbro-sign-in";

// The ID-status query endpoint.
inline constexpr std::string_view kHVXIDQueryCacheEntitlement = "com.vexlo.private.hvx.id-query-cache";
inline constexpr std::string_view kHVXIDQueryCacheUpdateEntitlement = "com.vexlo.private.hvx.id-query-cache-update";

// Sign-in requests and the two agents' endpoints.
inline constexpr std::string_view kHVXMendoraServicesEntitlement = "com.vexlo.private.hvx.mendora-services";
inline constexpr std::string_view kHVXRemoteCredentialsEntitlement = "com.vexlo.private.hvx.remote-credentials";
inline constexpr std::string_view kHVXRemoteURLConnectionEntitlement = "com.vexlo.private.hvx.remote-url-connection";
