/*
 * Settles the questions a client send raises before the message is routed: whether the account may
 * reach the destinations, which destination strings go out, which priority holds, and how the
 * payload is encrypted and compressed. Input comes in as plain values, a dictionary or a lookup
 * function, and answers go back as return values, except that the encryption step edits the send
 * parameters in place. That step reads the priority from those parameters, so a corrected priority
 * has to be stored there first. Nothing is kept between calls.
 */
#include "HVXAgent/store/entry/SendEntryRules.h"

#include <algorithm>

#include "HVXAgent/store/router/RouterRules.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/HexData.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store::entry {
namespace {

constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kKeychainSyncService = "com.vexlo.private.ferrix.keychainsync";
// These are the three priorities correctedPriority lets through; any other number becomes 200.
constexpr int64_t kUrgentPriority = 300;
constexpr int64_t kDefaultPriority = 200;
constexpr int64_t kSyncPriority = 100;

}  // namespace

bool destinationNamesActivePairedDevice(const std::string& destination, const DeviceActivity& activity) {
  QLLog("Looking At Local Destination %@", QLTruncatedLoggingStringForString(destination));
  // A missing token turns into an empty string, which the last test of this function treats as no
  // match.
  const std::string token = activity.pairedDevicePushToken ? hvx::hexStringFromData(*activity.pairedDevicePushToken)
                                                           : std::string();
  QLLog("The paired device Push token is %@", QLTruncatedLoggingStringForString(token));
  QLLog("The paired device UUID is %@", activity.pairedDeviceUniqueID.value_or(std::string("(null)")));
  if (hvx::asciiEqualIgnoringCase(destination, HVXDefaultPairedDevice)) return true;
  // An empty unique ID is ruled out first, because it would equal a destination that has nothing
  // left once its prefix is stripped.
  if (activity.pairedDeviceUniqueID && !activity.pairedDeviceUniqueID->empty() &&
      hvx::asciiEqualIgnoringCase(hvx::_stripVZIDPrefix(destination), *activity.pairedDeviceUniqueID)) {
    return true;
  }
  // The token may sit anywhere inside the destination. Both must be non-empty, since an empty
  // token would be found in every string.
  return !destination.empty() && !token.empty() && hvx::asciiContainsIgnoringCase(destination, token);
}

bool canSendMessageToDestinations(const DeviceActivity& activity, const Strings& destinations) {
  // The tests run from broad to narrow, and the first that applies decides. Accounts of another
  // type leave here, so the paired-device state matters only to a Local account.
  if (activity.accountType != kLocalAccountType) return true;
  if (destinations.size() >= 2) {
    QLLog("Attempting to send to more than 1 destination, if this is not possible, this will fail further down the "
          "daemon");
    return true;
  }
  if (activity.serviceAllowsProxyDelivery) {
    QLLog("This service supports proxy delivery, which means a local account is allowed to send to a remote "
          "destination, allowing this message to send");
    return true;
  }
  if (activity.serviceAllowsSendingToInactiveDevice) {
    QLLog("This service supports sending messages to an inactive device, it is allowed to proceed");
    return true;
  }
  // An empty destination list also gets this far, fails the size test and is refused, unless one
  // of the two service flags let it through above.
  if (destinations.size() == 1 && destinationNamesActivePairedDevice(destinations.front(), activity)) {
    return !activity.switchingPairedDevice;
  }
  return false;
}

std::optional<std::string> HVXCopyIDForPushTokenAndIdentitiesWithService(const hvx::ValueDictionary& device,
                                                                        const std::string& /*servicePushTopic*/) {
  const hvx::Value record(device);
  const std::optional<hvx::Data> token = record.get<hvx::Data>(HVXDevicePropertyPushToken);
  if (!token || token->empty()) return std::nullopt;
  // A missing identities list is read as an empty one, so the loop is skipped and the result is
  // none. The first non-empty URI wins, and later identities are not looked at.
  for (const hvx::Value& identity :
       record.get<hvx::Value::Array>(HVXDevicePropertyIdentities).value_or(hvx::Value::Array())) {
    const std::optional<std::string> uri = identity.get<std::string>(HVXDevicePropertyIdentitiesURI);
    if (uri && !uri->empty()) return HVXCopyIDForTokenWithURI(*token, *uri);
  }
  return std::nullopt;
}

Strings rewriteDeviceDestinations(
    const Strings& destinations, const std::string& servicePushTopic,
    const std::function<std::optional<hvx::ValueDictionary>(const std::string& deviceID)>& findDevice) {
  Strings rewritten = destinations;
  // The loop walks the untouched input while the copy is edited, so erasing and appending cannot
  // disturb the iteration. For example, [device:A, x] with token destination T for A becomes [x,
  // T].
  for (const std::string& destination : destinations) {
    if (!hvx::asciiHasPrefixIgnoringCase(destination, kDevicePrefix)) continue;
    QLLog("Attempting to send to a local device using modern addressing, however we are not a local account, "
          "Swapping out destination for internet style addressing");
    const std::optional<hvx::ValueDictionary> device = findDevice ? findDevice(hvx::_stripVZIDPrefix(destination))
                                                                  : std::nullopt;
    if (!device) continue;
    const std::optional<std::string> tokenID = HVXCopyIDForPushTokenAndIdentitiesWithService(*device, servicePushTopic);
    // A device without a push token (or URI) keeps its "device:" destination: an empty entry
    // would name nobody.
    if (!tokenID || tokenID->empty()) continue;
    // Only the first equal entry is removed in each pass. A destination listed twice is met twice
    // by the loop, so both copies are replaced and the number of destinations stays the same.
    const auto found = std::find(rewritten.begin(), rewritten.end(), destination);
    if (found != rewritten.end()) rewritten.erase(found);
    rewritten.push_back(*tokenID);
  }
  return rewritten;
}

int64_t correctedPriority(int64_t priority, bool entitledToUrgentPriority, const std::string& serviceIdentifier,
                          const std::string& requestor) {
  // Only 300 depends on the entitlement. Without it 300 becomes 200, while an unknown value such
  // as 250 drops through to the last return and also becomes 200.
  if (priority == kUrgentPriority) {
    if (entitledToUrgentPriority) return priority;
    QLWarn("**** HVXDaemon: Urgent priority messaging requires entitlement for %@, DOWNGRADING MESSAGE PRIORITY TO "
           "DEFAULT - violator %@ ****",
           std::string(kHVXUrgentPriorityMessagingEntitlement), serviceIdentifier);
    return kDefaultPriority;
  }
  if (priority == kDefaultPriority || priority == kSyncPriority) return priority;
  QLLog("Client has specified a priority we do not recognize: %lu. Perpetrator: %@. Forcing default priority.",
        static_cast<uint64_t>(priority), requestor);
  return kDefaultPriority;
}

void applyEncryptionDefaults(HVXSendParameters& parameters, uint32_t serviceAdHocType,
                             const std::string& serviceIdentifier, bool entitledToForceEncryptionOff) {
  // A priority of 300 or a local ad-hoc service makes this false.
  // HandOff::_canBulkMessageWithPriorityAdHocServiceType applies the same test, so the two must
  // stay in step.
  const bool bulkable = parameters.priority() != kUrgentPriority && !router::isLocalAdHocServiceType(serviceAdHocType);
  if (!parameters.encryptPayload() && !parameters.dataToEncrypt() && !bulkable && !parameters.domovaPayload()) {
    QLLog("Enabling encryption for this message though it isn't explicitly requested.");
    parameters.setEncryptPayload(true);
  }
  if (parameters.domovaPayload()) parameters.setCompressPayload(false);
  // This has to come after the default above, so that a permitted request to force encryption off
  // also undoes the encryption just switched on. All three conditions are needed; otherwise the
  // request has no effect here.
  if (parameters.forceEncryptionOff() && serviceIdentifier == kKeychainSyncService && entitledToForceEncryptionOff) {
    QLLog("Forcing encryption off for message on %@", serviceIdentifier);
    parameters.setEncryptPayload(false);
  }
}

hvx::ValueDictionary clientUpdateContext(const std::optional<std::string>& serviceName,
                                         const std::optional<std::string>& localDestinationDeviceUUID) {
  hvx::ValueDictionary context;
  // An absent value leaves its key out instead of storing an empty one, so with neither value the
  // context is an empty dictionary.
  if (serviceName) context.set(std::string(HVXMessageContextServiceIdentifierKey), hvx::Value(*serviceName));
  if (localDestinationDeviceUUID) {
    context.set(std::string(HVXMessageContextOriginalDestinationDeviceKey), hvx::Value(*localDestinationDeviceUUID));
  }
  return context;
}

}  // namespace hvx::store::entry
