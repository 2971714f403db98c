#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messaging/HVXSendParameters.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The decisions of the client send entry, apart from the objects they read, so that each can be
// checked on its own. Pure functions apart from their log lines; any thread.
namespace hvx::store::entry {

using Strings = std::vector<std::string>;

inline constexpr int64_t kLocalAccountType = 2;
inline constexpr std::string_view kInactiveDestinationReason = "Destination device is not active for this account";

// What the device-activity rule reads of the account, its service and the pairing state.
struct DeviceActivity {
  int64_t accountType = 0;
  bool serviceAllowsProxyDelivery = false;
  bool serviceAllowsSendingToInactiveDevice = false;
  std::optional<std::string> pairedDeviceUniqueID;
  std::optional<hvx::Data> pairedDevicePushToken;
  bool switchingPairedDevice = false;
};

// Whether the destination names the active paired device: the default-paired-device constant or,
// without its ID prefix, the paired device's unique ID (both ignoring case), or it contains the
// paired device's push token in hexadecimal (ignoring case; both non-empty).
bool destinationNamesActivePairedDevice(const std::string& destination, const DeviceActivity& activity);

// The device-activity rule: whether the account may send to these destinations. Only a Local
// account to one destination that is not its active paired device on a service that allows
// neither proxy delivery nor sending to inactive devices is refused, and a send to the active
// paired device while it is being switched.
bool canSendMessageToDestinations(const DeviceActivity& activity, const Strings& destinations);

// The push-token destination of a dependent device: its push token and the first non-empty URI
// of its identities; none when it has no push token or no URI (docs/formats.md).
std::optional<std::string> HVXCopyIDForPushTokenAndIdentitiesWithService(const hvx::ValueDictionary& device,
                                                                        const std::string& servicePushTopic);

// A non-local account's "device:" destinations rewritten to the push-token destination of the
// account's dependent device with that ID (`findDevice`): each one found is removed and its
// token destination appended at the end. A device not found, or one without a push token, keeps
// its "device:" destination.
Strings rewriteDeviceDestinations(
    const Strings& destinations, const std::string& servicePushTopic,
    const std::function<std::optional<hvx::ValueDictionary>(const std::string& deviceID)>& findDevice);

// The message priority as the entry lets it through: 300 only with the high- or urgent-priority
// entitlement for the service (else 200), 100 and 200 as they are, anything else 200.
int64_t correctedPriority(int64_t priority, bool entitledToUrgentPriority, const std::string& serviceIdentifier,
                          const std::string& requestor);

// Turns on encryption for a message that did not ask for it when it is not bulkable (priority
// 300, or a local ad-hoc service) and not an accessory payload; an accessory payload is never
// compressed; encryption is forced off only on the keychain-sync service with its entitlement.
void applyEncryptionDefaults(HVXSendParameters& parameters, uint32_t serviceAdHocType,
                             const std::string& serviceIdentifier, bool entitledToForceEncryptionOff);

// The context of a client update: the service name, and the paired device the message was aimed
// at when there is one.
hvx::ValueDictionary clientUpdateContext(const std::optional<std::string>& serviceName,
                                         const std::optional<std::string>& localDestinationDeviceUUID);

}  // namespace hvx::store::entry
