/*
 * Pins constants whose values matter outside the code that uses them, such as dictionary keys,
 * stored numbers, flag bits and keychain service names. Other tests check relations instead of
 * literals: identifiers must be distinct and well formed, and sentinel aliases must pass through
 * the handle functions unchanged. The last test covers how a keychain item name is built. Small
 * helpers in the unnamed namespace do the distinctness and UUID checks.
 */
#include "platform/foundation/HVXConstants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace {

using Names = std::vector<std::string_view>;

// Insertion into a set reports whether the value was new, and string views compare by content, so
// two constants with equal text are caught even when stored separately.
void expectDistinct(const Names& names) {
  std::set<std::string_view> seen;
  for (std::string_view n : names) EXPECT_TRUE(seen.insert(n).second) << "duplicate value \"" << n << "\"";
}

// 8-4-4-4-12 upper-case hexadecimal digits.
bool isCanonicalUUID(std::string_view s) {
  // 32 digits and 4 dashes make 36. Checking the length first also rules out short strings that
  // match as far as they go.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dashes follow groups of 8, 4, 4 and 4 digits, which puts them at indexes 8, 13, 18 and
    // 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    // A dash position accepts only a dash, and other positions accept only a digit or A to F. A
    // lower-case 'a' at index 9 therefore fails.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The expected values are spelled out here, so editing a constant fails this test even when all
// the code that uses it still agrees with itself.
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
  // Each service domain stores its accounts and its enabled ones under these keys.
  EXPECT_EQ(kHVXServiceDefaultsEnabledAccounts, "EnabledAccounts");
  // Stored in every account info and in every registration record.
  EXPECT_EQ(kHVXAccountTypePhoneNumber, 0);
  EXPECT_EQ(kHVXAccountTypeVexloID, 1);
  EXPECT_EQ(kHVXAccountTypeLocal, 2);
  // Failure is the one negative status; the others count up from 0, so inserting a new one in the
  // middle would renumber stored values.
  EXPECT_EQ(HVXRegistrationStatusFailed, -1);
  EXPECT_EQ(HVXRegistrationStatusUnknown, 0);
  EXPECT_EQ(HVXRegistrationStatusUnregistered, 1);
  EXPECT_EQ(HVXRegistrationStatusAuthenticating, 2);
  EXPECT_EQ(HVXRegistrationStatusAuthenticated, 3);
  EXPECT_EQ(HVXRegistrationStatusRegistering, 4);
  EXPECT_EQ(HVXRegistrationStatusRegistered, 5);
  // Clients send and receive these bits.
  EXPECT_EQ(kHVXListenerCapConsumesLaunchOnDemandIncomingMessages, 1u);
  // Each capability is a single bit, so they combine by OR: 1 and 4 together give 5 and can still
  // be told apart.
  EXPECT_EQ(kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, 2u);
  EXPECT_EQ(kHVXListenerCapConsumesLaunchOnDemandSessionMessages, 4u);
  EXPECT_EQ(kHVXListenerCapConsumesLaunchOnDemandIncomingData, 8u);
  EXPECT_EQ(kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf, 16u);
  EXPECT_EQ(kHVXListenerCapConsumesLaunchOnDemandIncomingResource, 32u);
  // A separate set of flags that starts again at 1; its bits overlap the capability bits above, so
  // the two sets must not share a field.
  EXPECT_EQ(kHVXDeviceStatePropertiesIsNearby, 1u);
  EXPECT_EQ(kHVXDeviceStatePropertiesIsConnected, 2u);
  EXPECT_EQ(kHVXDeviceStatePropertiesIsCloudConnected, 4u);
  // The URL agent also accepts an older name; the one we grant is not it.
  EXPECT_EQ(kHVXRemoteURLConnectionEntitlement, "com.vexlo.private.hvx.remote-url-connection");
  // Peers read the client data under these keys; the identity version sits beside the key.
  const std::pair<std::string_view, std::string_view> clientData[] = {
      {HVXRegistrationPropertyShowPeerErrors, "show-peer-errors"},
      {HVXRegistrationPropertySupportsInlineAttachments, "supports-inline-attachments"},
      {HVXRegistrationPropertySupportsKeepReceipts, "supports-keep-receipts"},
      {HVXRegistrationPropertySupportsLocationSharing, "supports-location-sharing"},
      {HVXRegistrationPropertySupportsStickersV1, "supports-stickers-v1"},
      {HVXRegistrationPropertySupportsChatAppsV1, "supports-chat-apps-v1"},
      {HVXRegistrationPropertySupportsBubbleEditingV1, "supports-bubble-editing-v1"},
      {HVXRegistrationPropertySupportsAcknowledgementsV1, "supports-acknowledgements-v1"},
      {HVXRegistrationPropertySupportsFullScreenMomentsV1, "supports-fullscreen-moments-v1"},
      {HVXRegistrationPropertySupportsInvisibleInkV1, "supports-invisible-ink-v1"},
      {HVXRegistrationPropertySupportsImpactEffectsV1, "supports-impact-effects-v1"},
      {HVXRegistrationPropertyIsC2KEquipment, "is-c2k-equipment"},
      {HVXIdentityClientInfoNameString(), "public-message-identity-key"},
  };
  // Each pair holds the constant first and its expected text second, so a failure prints both
  // strings.
  for (const auto& [name, value] : clientData) EXPECT_EQ(name, value);
}

TEST(Constants, KeychainServicesAvoidTheObsoleteOnes) {
  // The account check deletes every item of these services.
  const std::set<std::string_view> obsolete{"Qalmo",           "com.vexlo.private.ferrix.maps", "Pellux",
                                            "Pellux_temporary", "Qalmo_temporary",               "HVX_temporary"};
  // A service name that matched an obsolete one would have its items deleted by the account check.
  for (std::string_view service : {HVXKeychainServiceNameV0, HVXKeychainServiceName, HVXServiceKey}) {
    for (std::string_view dead : obsolete) {
      // Both sides are lowercased, so a name that differs from an obsolete one only in letter case
      // also fails.
      EXPECT_NE(hvx::asciiLowercase(service), hvx::asciiLowercase(dead)) << service;
    }
  }
}

TEST(Constants, DefaultPairedDeviceIDsAreDistinctCanonicalUUIDs) {
  EXPECT_TRUE(isCanonicalUUID(kHVXDefaultPairedDeviceID));
  EXPECT_TRUE(isCanonicalUUID(HVXDeviceDefaultPairedDeviceUniqueID));
  // The third value is a destination and not a UUID, so it is checked for distinctness but not for
  // the UUID form.
  expectDistinct({kHVXDefaultPairedDeviceID, HVXDeviceDefaultPairedDeviceUniqueID, HVXDefaultPairedDevice});
  // The destination constant must not read as a device or token destination.
  EXPECT_NE(hvx::_VZIDType(HVXDefaultPairedDevice), kVZIDTypeDevice);
  EXPECT_NE(hvx::_VZIDType(HVXDefaultPairedDevice), kVZIDTypeToken);
}

TEST(Constants, SentinelsSurviveHandleNormalisation) {
  // Normalising the alias as an email address must give it back unchanged, or later comparisons
  // with the constant would fail.
  EXPECT_EQ(hvx::_IDFromVZIDType(kHVXServiceDefaultsSentinelAlias, kVZIDTypeEmail), kHVXServiceDefaultsSentinelAlias);
  // The self alias has to be classed as an email by its text alone, and the URI guess below must
  // not add a prefix to it.
  EXPECT_EQ(hvx::_VZIDType(kHVXServiceDefaultsSentinelSelfAlias), kVZIDTypeEmail);
  EXPECT_EQ(hvx::_bestGuessURI(kHVXServiceDefaultsSentinelSelfAlias), kHVXServiceDefaultsSentinelSelfAlias);
}

TEST(KeychainItemName, JoinsIdentifierAndName) {
  // With no identifier the name stands alone, without a leading dash.
  EXPECT_EQ(HVXRegistrationKeychainItemNameForIdentifierAndName(std::nullopt, "message-protection-key"),
            "message-protection-key");
  // An empty identifier counts as none, so it gives the same item name as nullopt.
  EXPECT_EQ(HVXRegistrationKeychainItemNameForIdentifierAndName("", "message-protection-key"),
            "message-protection-key");
  EXPECT_EQ(HVXRegistrationKeychainItemNameForIdentifierAndName("ABC", "message-protection-key"),
            "ABC-message-protection-key");
}

}  // namespace
