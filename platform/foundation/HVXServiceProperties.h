/*
 * Gives the program one compile-time spelling for every key it names in a service definition
 * dictionary. The constants are views of string literals, so they own no memory, need no set-up
 * and can be used during static initialisation. Being inline, each is one object shared by all the
 * sources that include the header. The text in quotes is what has to match a service file,
 * character for character and in the same case. Renaming a constant is therefore a source change
 * only, while editing its text changes which entry is looked for.
 */
#pragma once

#include <string_view>

// Keys of a service definition dictionary (the service files the registry loads). Values:
// docs/formats.md.

inline constexpr std::string_view HVXServicePropertyIdentifier = "Identifier";
// A key of its own, not a second spelling of Identifier: the two texts compare unequal, so finding
// one says nothing about the other.
inline constexpr std::string_view HVXServicePropertyLegacyIdentifier = "LegacyIdentifier";
inline constexpr std::string_view HVXServicePropertyPushTopic = "PushTopic";
inline constexpr std::string_view HVXServicePropertyServiceName = "ServiceName";
// Contains the text of the ServiceName key but is a separate entry. Compare whole keys, since a
// suffix or substring match would confuse the two.
inline constexpr std::string_view HVXServicePropertyQueryServiceName = "QueryServiceName";
inline constexpr std::string_view HVXServicePropertyProtocolName = "ProtocolName";
inline constexpr std::string_view HVXServicePropertyDisplayName = "DisplayName";
inline constexpr std::string_view HVXServicePropertyLaunchTesselNotification = "LaunchTesselNotification";
inline constexpr std::string_view HVXServicePropertyLaunchMachServiceNotification = "LaunchMachServiceNotification";
inline constexpr std::string_view HVXServicePropertySuperService = "SuperService";
inline constexpr std::string_view HVXServicePropertyLinkedServices = "LinkedServices";
inline constexpr std::string_view HVXServicePropertyAdHocServiceType = "AdHocServiceType";
inline constexpr std::string_view HVXServicePropertyCadenzIdentifiers = "CadenzIdentifiers";
inline constexpr std::string_view HVXServicePropertyAllowedTrafficClasses = "AllowedTrafficClasses";
inline constexpr std::string_view HVXServicePropertyDataProtectionClass = "DataProtectionClass";
inline constexpr std::string_view HVXServicePropertyAllowLocalDelivery = "AllowLocalDelivery";
inline constexpr std::string_view HVXServicePropertyAllowFluxarDelivery = "AllowFluxarDelivery";
// Has no Allow prefix, unlike the local, Fluxar and cloud delivery keys, so its text can't be
// built by pattern from theirs.
inline constexpr std::string_view HVXServicePropertyProxyDelivery = "ProxyDelivery";
inline constexpr std::string_view HVXServicePropertyAllowPartialSendsToSucceed = "AllowPartialSendsToSucceed";
inline constexpr std::string_view HVXServicePropertyCanUseLargePayload = "CanUseLargePayload";
inline constexpr std::string_view HVXServicePropertySendOnePerToken = "SendOnePerToken";
inline constexpr std::string_view HVXServicePropertyWantsPhoneNumberAccount = "WantsPhoneNumberAccount";
inline constexpr std::string_view HVXServicePropertyHoldMessagesUntilClassCUnlock = "HoldMessagesUntilClassCUnlock";
inline constexpr std::string_view HVXServicePropertyNimbroService = "NimbroService";
inline constexpr std::string_view HVXServicePropertyTunnelService = "TunnelService";
inline constexpr std::string_view HVXServicePropertyShouldShowUsageNotifications = "ShouldShowUsageNotifications";
inline constexpr std::string_view HVXServicePropertyAutoConfigureVettedAddresses = "AutoConfigureVettedAddresses";
inline constexpr std::string_view HVXServicePropertyAutoConfigureKSID = "AutoConfigureKSID";
inline constexpr std::string_view HVXServicePropertySyncAccounts = "SyncAccounts";
// The constant's prefix is HVXServiceProperties, in the plural, where the others have
// HVXServiceProperty. A search for the singular prefix misses it; the key text itself follows the
// usual pattern.
inline constexpr std::string_view HVXServicePropertiesNoSyncPhoneNumberAccounts = "NoSyncPhoneNumberAccounts";
inline constexpr std::string_view HVXServicePropertyLocalReflectedSend = "LocalReflectedSend";
inline constexpr std::string_view HVXServicePropertyWatchOnlyService = "WatchOnlyService";
// Spelled Allows, with an s, where the neighbouring permission keys begin with Allow.
inline constexpr std::string_view HVXServicePropertyAllowsDuplicates = "AllowsDuplicates";
inline constexpr std::string_view HVXServicePropertyUseQalmoCallerID = "UseQalmoCallerID";
inline constexpr std::string_view HVXServicePropertyAllowPendingMessagesForInactiveDevice =
    "AllowPendingMessagesForInactiveDevice";
// Differs from the key above in two places, Sending for Pending and To for For, so the two are
// easily swapped by mistake.
inline constexpr std::string_view HVXServicePropertyAllowSendingMessagesToInactiveDevice =
    "AllowSendingMessagesToInactiveDevice";
inline constexpr std::string_view HVXServicePropertyClassAProtectedTraffic = "ClassAProtectedTraffic";
inline constexpr std::string_view HVXServicePropertySilentlyFailMessagesOnSwitch = "SilentlyFailMessagesOnSwitch";
inline constexpr std::string_view HVXServicePropertyAllowCloudDelivery = "AllowCloudDelivery";
inline constexpr std::string_view HVXServicePropertyEnabledOnlyWhenPaired = "EnabledOnlyWhenPaired";
inline constexpr std::string_view HVXServicePropertyForceHTTPQueries = "ForceHTTPQueries";
inline constexpr std::string_view HVXServicePropertyMinCompatibilityVersion = "MinCompatibilityVersion";
// Ends with the whole text of MinCompatibilityVersion yet is a separate entry, so a service file
// can give both with different values.
inline constexpr std::string_view HVXServicePropertyAccountSyncMinCompatibilityVersion =
    "AccountSyncMinCompatibilityVersion";
