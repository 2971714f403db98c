#include "platform/foundation/HVXConstants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace {

using Names = std::vector<std::string_view>;

void expectDistinct(const Names& names) {
  std::set<std::string_view> seen;
  for (std::string_view n : names) EXPECT_TRUE(seen.insert(n).second) << "duplicate value \"" << n << "\"";
}

// 8-4-4-4-12 upper-case hexadecimal digits.
bool isCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

template <typename T>
void expectDistinctSingleBits(const std::vector<T>& bits) {
  T all = 0;
  for (T bit : bits) {
    EXPECT_NE(bit, T{0});
    EXPECT_EQ(bit & (bit - 1), T{0}) << bit << " is not a single bit";
    EXPECT_EQ(all & bit, T{0}) << bit << " is used twice";
    all |= bit;
  }
}

TEST(Constants, ValuesCallersAndStoredFilesRelyOn) {
  EXPECT_EQ(kHVXServiceDefaultsAccounts, "Accounts");
  EXPECT_EQ(HVXKeychainBlobCurrentVersion, 1u);
  // Legacy import copies old account dictionaries into account infos.
  EXPECT_EQ(kVZServiceDefaultsLoginAsKey, kHVXServiceDefaultsLoginAsKey);
  // Device dictionaries are also read under these literal keys.
  EXPECT_EQ(HVXDevicePropertyService, "service");
  EXPECT_EQ(HVXDevicePropertyPushToken, "push-token");
  EXPECT_EQ(HVXDevicePropertyName, "device-name");
  EXPECT_EQ(HVXDevicePropertyHardwareVersion, "hardware-version");
  EXPECT_EQ(HVXDevicePropertyIdentities, "identities");
  EXPECT_EQ(HVXDevicePropertyIdentitiesURI, "uri");
  EXPECT_EQ(HVXDevicePropertyBTUUID, "btuuid");
  EXPECT_EQ(HVXDevicePropertyPrivateDeviceData, "private-device-data");
}

TEST(Constants, KeychainServicesAvoidTheObsoleteOnes) {
  // The account check deletes every item of these services.
  const std::set<std::string_view> obsolete{"Qalmo",           "com.vexlo.private.ferrix.maps", "Pellux",
                                            "Pellux_temporary", "Qalmo_temporary",               "HVX_temporary"};
  for (std::string_view service : {HVXKeychainServiceNameV0, HVXKeychainServiceName, HVXServiceKey}) {
    for (std::string_view dead : obsolete) {
      EXPECT_NE(hvx::asciiLowercase(service), hvx::asciiLowercase(dead)) << service;
    }
  }
}

TEST(Constants, DefaultPairedDeviceIDsAreDistinctCanonicalUUIDs) {
  EXPECT_TRUE(isCanonicalUUID(kHVXDefaultPairedDeviceID));
  EXPECT_TRUE(isCanonicalUUID(HVXDeviceDefaultPairedDeviceUniqueID));
  expectDistinct({kHVXDefaultPairedDeviceID, HVXDeviceDefaultPairedDeviceUniqueID, HVXDefaultPairedDevice});
  // The destination constant must not read as a device or token destination.
  EXPECT_NE(hvx::_VZIDType(HVXDefaultPairedDevice), kVZIDTypeDevice);
  EXPECT_NE(hvx::_VZIDType(HVXDefaultPairedDevice), kVZIDTypeToken);
}

TEST(Constants, SentinelsSurviveHandleNormalisation) {
  EXPECT_EQ(hvx::_IDFromVZIDType(kHVXServiceDefaultsSentinelAlias, kVZIDTypeEmail), kHVXServiceDefaultsSentinelAlias);
  EXPECT_EQ(hvx::_VZIDType(kHVXServiceDefaultsSentinelSelfAlias), kVZIDTypeEmail);
  EXPECT_EQ(hvx::_bestGuessURI(kHVXServiceDefaultsSentinelSelfAlias), kHVXServiceDefaultsSentinelSelfAlias);
}

TEST(Constants, EachFamilyHasDistinctValues) {
  expectDistinct({kHVXServiceDefaultsAccounts, kHVXServiceDefaultsEnabledAccounts, kHVXServiceDefaultsAccountTypeKey,
                  kHVXServiceDefaultsUniqueIDKey, kHVXServiceDefaultsServiceNameKey, kHVXServiceDefaultsPushTopicKey,
                  kHVXServiceDefaultsLoginAsKey, kHVXServiceDefaultsDisplayNameKey, kHVXServiceDefaultsUserDisabled,
                  kHVXServiceDefaultsHasEverRegistered, kHVXServiceDefaultsAuthorizationIDKey,
                  kHVXServiceDefaultsPrimaryAccountKey, kHVXServiceDefaultsPrimaryServiceNameKey,
                  kHVXServiceDefaultsSelfHandleKey, kHVXServiceDefaultsServerHostKey, kHVXServiceDefaultsServerPortKey,
                  kHVXServiceDefaultsVettedAliasesKey, kHVXServiceDefaultsAliasesKey, kHVXServiceDefaultsAliasKey,
                  kHVXServiceDefaultsAliasStatusKey, kHVXServiceDefaultsAliasValidationErrorCodeKey,
                  kHVXServiceDefaultsAliasValidationAlertInfoKey, kHVXServiceDefaultsProfileKey,
                  kHVXServiceDefaultsProfileBaseNumberKey, kHVXServiceDefaultsProfileRegionIDKey,
                  kHVXServiceDefaultsProfileServerContextKey, kHVXServiceDefaultsProfileValdationStatusKey,
                  kHVXServiceDefaultsProfileValdationErrorCodeKey, kHVXServiceDefaultsRegistrationInfoKey,
                  kHVXServiceDefaultsRegistrationInfoStatusKey, kHVXServiceDefaultsRegistrationInfoErrorCodeKey,
                  kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey,
                  kHVXServiceDefaultsRegistrationInfoAlertInfoKey, kHVXServiceDefaultsSentinelAlias,
                  kHVXServiceDefaultsSentinelSelfAlias});
  expectDistinct({HVXServicePropertyIdentifier,
                  HVXServicePropertyLegacyIdentifier,
                  HVXServicePropertyPushTopic,
                  HVXServicePropertyServiceName,
                  HVXServicePropertyQueryServiceName,
                  HVXServicePropertyProtocolName,
                  HVXServicePropertyDisplayName,
                  HVXServicePropertyLaunchTesselNotification,
                  HVXServicePropertyLaunchMachServiceNotification,
                  HVXServicePropertySuperService,
                  HVXServicePropertyLinkedServices,
                  HVXServicePropertyAdHocServiceType,
                  HVXServicePropertyCadenzIdentifiers,
                  HVXServicePropertyAllowedTrafficClasses,
                  HVXServicePropertyDataProtectionClass,
                  HVXServicePropertyAllowLocalDelivery,
                  HVXServicePropertyAllowFluxarDelivery,
                  HVXServicePropertyProxyDelivery,
                  HVXServicePropertyAllowPartialSendsToSucceed,
                  HVXServicePropertyCanUseLargePayload,
                  HVXServicePropertySendOnePerToken,
                  HVXServicePropertyWantsPhoneNumberAccount,
                  HVXServicePropertyHoldMessagesUntilClassCUnlock,
                  HVXServicePropertyNimbroService,
                  HVXServicePropertyTunnelService,
                  HVXServicePropertyShouldShowUsageNotifications,
                  HVXServicePropertyAutoConfigureVettedAddresses,
                  HVXServicePropertyAutoConfigureKSID,
                  HVXServicePropertySyncAccounts,
                  HVXServicePropertiesNoSyncPhoneNumberAccounts,
                  HVXServicePropertyLocalReflectedSend,
                  HVXServicePropertyWatchOnlyService,
                  HVXServicePropertyAllowsDuplicates,
                  HVXServicePropertyUseQalmoCallerID,
                  HVXServicePropertyAllowPendingMessagesForInactiveDevice,
                  HVXServicePropertyAllowSendingMessagesToInactiveDevice,
                  HVXServicePropertyClassAProtectedTraffic,
                  HVXServicePropertySilentlyFailMessagesOnSwitch,
                  HVXServicePropertyAllowCloudDelivery,
                  HVXServicePropertyEnabledOnlyWhenPaired,
                  HVXServicePropertyForceHTTPQueries,
                  HVXServicePropertyMinCompatibilityVersion,
                  HVXServicePropertyAccountSyncMinCompatibilityVersion});
  expectDistinct({HVXDevicePropertyService,
                  HVXDevicePropertyPushToken,
                  HVXDevicePropertyName,
                  HVXDevicePropertyHardwareVersion,
                  HVXDevicePropertyIdentities,
                  HVXDevicePropertyIdentitiesURI,
                  HVXDevicePropertyBTUUID,
                  HVXDevicePropertyPrivateDeviceData,
                  HVXDevicePropertyClientData,
                  HVXDevicePropertySubServices,
                  HVXDevicePropertyLinkedUserURIs,
                  HVXDevicePropertyIdentifier,
                  HVXDevicePropertyIdentifierOverride,
                  HVXDevicePropertyDefaultPairedDevice,
                  HVXDevicePropertyIsActivePairedDevice,
                  HVXDevicePropertyDefaultLocalDevice,
                  HVXDevicePropertyLocallyPresent,
                  HVXDevicePropertyPairingProtocolVersion,
                  HVXDevicePropertyMinCompatibilityVersion,
                  HVXDevicePropertyMaxCompatibilityVersion,
                  HVXDeviceServicePropertyMinCompatibilityVersion,
                  HVXDevicePropertyEncryptionKey,
                  HVXDevicePropertyEncryptionClassAKey,
                  HVXDevicePropertyEncryptionClassCKey});
  expectDistinct({kHVXRegistrationEntitlement,
                  kHVXMessagingEntitlement,
                  kHVXSessionEntitlement,
                  kHVXRegistrationResetEntitlement,
                  kHVXNimbroSignInHackEntitlement,
                  kHVXEncryptionKeysEntitlement,
                  kHVXHighPriorityMessagingEntitlement,
                  kHVXUrgentPriorityMessagingEntitlement,
                  kHVXVelithEntitlement,
                  kHVXSelfSessionEntitlement,
                  kHVXDeviceUUIDEntitlement,
                  kHVXSessionPrivateEntitlement,
                  kHVXBypassSizeCheckEntitlement,
                  kHVXPreferInfraWiFiEntitlement,
                  kHVXLinkPreferencesEntitlement,
                  kHVXLocalPairingEntitlement,
                  kHVXLocalPairingAPIEntitlement,
                  kHVXAccountSyncEntitlement,
                  kHVXAllowedTrafficClasses,
                  kHVXKeyRollingEntitlement,
                  kHVXReportQalmoSpamEntitlement,
                  kHVXForceEncryptionOffEntitlement,
                  kHVXSubServicesEntitlement,
                  kHVXVexloCareServicesEntitlement,
                  kHVXRegistrationControlEntitlement,
                  kHVXIDQueryCacheEntitlement,
                  kHVXIDQueryCacheUpdateEntitlement,
                  kHVXMendoraServicesEntitlement,
                  kHVXRemoteCredentialsEntitlement,
                  kHVXRemoteURLConnectionEntitlement,
                  // The URL agent also accepts this older name; ours must differ from it.
                  "com.vexlo.private.qlcore.qlremoteurlconnection"});
  expectDistinct({kHVXDaemonAuthGrantPortName, kHVXDaemonQueryAuthGrantPortName,
                  kHVXRemoteCredentialDaemonAuthGrantPortName, kHVXRemoteURLConnectionDaemonAuthGrantPortName,
                  // The push port of the daemon.
                  "com.vexlo.halvixd.vps"});
  expectDistinct({kHVXDaemonLaunchedDistNotification, HVXRegistrationKeychainChangedNotification,
                  HVXServerBagFinishedLoadingNotification, QLLocalObjectDidDisconnectNotification,
                  QLRemoteObjectDidDisconnectNotification, QLPreferredAccountForServiceChangedNotificationInternal,
                  QLMobileNetworkManagerAirplaneModeChangedNotification, PXCTRegistrationStatusChangedNotification,
                  PelluxDeviceCapabilityChangedNotification, PelluxDeviceRegistrationCapabilityChangedNotification,
                  PelluxDeviceRestictionsChangedNotification, PelluxDeviceRegistrationStateChangedNotification,
                  PelluxDeviceSIMInsertedNotification, PelluxDeviceSIMRemovedNotification,
                  PelluxDeviceTechnologyChangedNotification});
  // The client-data keys that registration writes and peer lookups keep; the version key sits
  // beside the identity key in the same dictionary.
  expectDistinct({HVXRegistrationPropertyShowPeerErrors, HVXRegistrationPropertySupportsInlineAttachments,
                  HVXRegistrationPropertySupportsKeepReceipts, HVXRegistrationPropertySupportsLocationSharing,
                  HVXRegistrationPropertySupportsStickersV1, HVXRegistrationPropertySupportsChatAppsV1,
                  HVXRegistrationPropertySupportsBubbleEditingV1, HVXRegistrationPropertySupportsAcknowledgementsV1,
                  HVXRegistrationPropertySupportsFullScreenMomentsV1, HVXRegistrationPropertySupportsInvisibleInkV1,
                  HVXRegistrationPropertySupportsImpactEffectsV1,
                  HVXRegistrationPropertyOptionallyReceiveTypingIndicator, HVXRegistrationPropertyIsC2KEquipment,
                  HVXIdentityClientInfoNameString(), "public-message-identity-version"});
  expectDistinctSingleBits<uint32_t>({kHVXListenerCapConsumesLaunchOnDemandIncomingMessages,
                                      kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates,
                                      kHVXListenerCapConsumesLaunchOnDemandSessionMessages,
                                      kHVXListenerCapConsumesLaunchOnDemandIncomingData,
                                      kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf,
                                      kHVXListenerCapConsumesLaunchOnDemandIncomingResource});
  expectDistinctSingleBits<uint64_t>({kHVXDeviceStatePropertiesIsNearby, kHVXDeviceStatePropertiesIsConnected,
                                      kHVXDeviceStatePropertiesIsCloudConnected});
}

TEST(KeychainItemName, JoinsIdentifierAndName) {
  EXPECT_EQ(HVXRegistrationKeychainItemNameForIdentifierAndName(std::nullopt, "message-protection-key"),
            "message-protection-key");
  EXPECT_EQ(HVXRegistrationKeychainItemNameForIdentifierAndName("", "message-protection-key"),
            "message-protection-key");
  EXPECT_EQ(HVXRegistrationKeychainItemNameForIdentifierAndName("ABC", "message-protection-key"),
            "ABC-message-protection-key");
}

}  // namespace
