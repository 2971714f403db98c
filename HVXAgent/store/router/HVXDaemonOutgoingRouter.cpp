/*
 * Turns a client's send request into a store request plus a hand-off that runs when the store
 * answers. The send method settles the message in place on the shared parameters (sender,
 * destinations, command, local device, message type), works out whether it may go out at once,
 * then passes it to the message store of the service's data protection class. Helpers in the
 * anonymous namespace each settle one aspect, and later steps read what earlier ones wrote, so
 * their order matters. A request that fails a check is answered through its completion before the
 * method returns and never reaches the store.
 */
#include "HVXAgent/store/router/HVXDaemonOutgoingRouter.h"

#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/router/ClassAOverCEncryption.h"
#include "HVXAgent/store/router/RouterRules.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/LogHandle.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/messaging/HVXSendResponseCodes.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::store {
namespace {

using namespace hvx::store::router;

constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("Daemon");
constexpr hvx::LogHandle kEncryptionLog = OSLogHandleForTransportCategory("AOverC");

HVXError sendError(int64_t code) { return HVXError(std::string(HVXSendErrorDomain), code); }

std::string yesNo(bool value) { return value ? "YES" : "NO"; }

// None both when there is no pairing manager and when the manager reports no device; callers treat
// the two alike.
std::optional<std::string> pairedDeviceUniqueID() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
}

// An absent ID stays absent instead of becoming an empty string, so the caller ID choice can still
// tell "none given" from a given one.
std::optional<std::string> stripped(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return hvx::_stripVZIDPrefix(*id);
}

// The sender check; false when the client's from-ID is not the account's.
bool settleSender(HVXSendParameters& parameters, const HVXDAccountSendMessageContext& context,
                  const std::string& serviceName) {
  // With validation disabled the from-ID stays exactly as the client wrote it, even when it is
  // absent.
  if (parameters.disableAliasValidation()) return true;
  // Copied before setFromID overwrites it, since the comparison below needs the client's own text.
  const std::optional<std::string> given = parameters.fromID();
  const std::optional<std::string> callerID =
      HVXCopyCallerID(stripped(given), context.aliasStrings(), stripped(context.primaryRegistrationKSHandle()),
                      context.serviceIsKSBased(), HVXPrefersPhoneNumbersForServiceIdentifier(serviceName));
  parameters.setFromID(callerID);
  // Only a from-ID the client gave can mismatch. With none given, the account's choice is simply
  // adopted; with no caller ID found, the from-ID is cleared and the send goes on.
  if (given && callerID) {
    // The caller ID was chosen from stripped IDs, so it is turned back into a URI before being
    // compared with the client's unstripped text. The comparison is exact, and an empty guess
    // counts as no mismatch.
    const std::string bestGuess = hvx::_bestGuessURI(*callerID);
    if (!bestGuess.empty() && bestGuess != *given) {
      QLWarn("sendMessage - fromID (%@) does not match the account (%@). We are forced to fail this message send.",
             QLTruncatedLoggingStringForString(*given), QLTruncatedLoggingStringForString(bestGuess));
      return false;
    }
  }
  return true;
}

// Must run before the admission flags are computed: the bypass set here while a local setup is in
// progress makes the message count as forced immediate there. Both flags are only ever switched
// on, so a value the client set survives.
void markLocalSend(HVXSendParameters& parameters, const std::shared_ptr<HVXUTunDeliveryController>& tunnel) {
  if (shouldMarkLocalDelivery(parameters.priority(), parameters.nonWaking())) parameters.setLocalDelivery(true);
  if (tunnel && tunnel->localSetupInProgress()) parameters.setBypassCadenz(true);
}

// Two independent steps: a proxied message gets the paired device whatever it named before,
// possibly none. After that, a local service's message that still names no device gets one derived
// from its destinations, while a device already named is kept.
void settleLocalDestination(HVXSendParameters& parameters, const HVXDAccountSendMessageContext& context,
                            bool localAdHoc, const std::optional<std::string>& pairedDevice) {
  if (OutgoingRouter::_shouldReplaceLocalDestination(context)) {
    QLLog("Proxy outgoing message, setting current paired device as local destination");
    parameters.setLocalDestinationDeviceUUID(pairedDevice);
  }
  const std::optional<std::string> current = parameters.localDestinationDeviceUUID();
  if (localAdHoc && (!current || current->empty())) {
    const std::optional<std::string> device =
        localDestinationFromDestinations(parameters.destinations().value_or(std::vector<std::string>()), pairedDevice);
    parameters.setLocalDestinationDeviceUUID(device);
    QLLog("Default Destination Device is %@", device.value_or(std::string("(null)")));
  }
}

// Without a tunnel controller there is no space, so an urgent local message is stored rather than
// sent at once, unless something else forces it.
bool hasSpace(const std::shared_ptr<HVXUTunDeliveryController>& tunnel, int64_t priority, uint32_t dataProtectionClass) {
  return tunnel && tunnel->hasSpaceForMessagesWithPriorityDataProtectionClass(priority, dataProtectionClass);
}

}  // namespace

bool OutgoingRouter::_shouldReplaceLocalDestination(const HVXDAccountSendMessageContext& context) {
  return shouldReplaceLocalDestination(context);
}

// Changes `parameters` in place, so the caller sees the settled values even after a failure.
// `completion` may be empty; it is either called here with a failure or moved into the hand-off
// request, not both.
void OutgoingRouter::_sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
    std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<const HVXDAccountSendMessageContext> context,
    const std::shared_ptr<::HVXDaemon>& /*daemon*/, hvx::accounts::AccountSendCallbacks::WillSend willSend,
    SendCompletion completion, const AttachedFileAccess& attachedFile) {
  // Holds `completion` by reference, so it is usable only until the completion is moved into the
  // hand-off request below; no failure exit may be added after that point.
  const auto finish = [&completion](int64_t code, std::optional<HVXError> error) {
    if (completion) completion(code, error, true);
  };
  if (!parameters || !context) return finish(kSendResponseNoDestination, sendError(kSendResponseNoDestination));
  HVXSendParameters& p = *parameters;
  const HVXDAccountSendMessageContext& c = *context;
  const std::string serviceName = serviceNameOfContext(c);
  const std::optional<std::string> pairedDevice = pairedDeviceUniqueID();

  // Registration, then the paired device's class A keys.
  if (!c.isRegistrationActive()) {
    QLWarn("Registration is not active on account %@, ignoring...", p.accountUUID().value_or(std::string()));
    // Unlike the other failures, this one carries a response code but no error object.
    return finish(kSendResponseRegistrationNotActive, std::nullopt);
  }
  if (c.shouldProtectTrafficUsingClassA()) {
    std::shared_ptr<HVXEncryptionHelpers> helpers = HVXEncryptionHelpers::sharedInstance();
    if (!helpers || !helpers->areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(
                        serviceName, kHVXDataProtectionClassA, pairedDevice.value_or(std::string()))) {
      return finish(kSendResponseClassAKeysMissing, sendError(kSendResponseClassAKeysMissing));
    }
  }

  // The sender, then the self alias among the destinations.
  if (!settleSender(p, c, serviceName)) {
    return finish(kSendResponseSenderMismatch, sendError(kSendResponseSenderMismatch));
  }
  // Done before the local device is derived and before the destinations are copied for the
  // hand-off, so both see the real handle instead of the alias.
  if (std::optional<std::vector<std::string>> destinations = p.destinations()) {
    p.setDestinations(
        HVXDaemonURIsReplacingSelfAlias(*destinations, c.primaryRegistrationKSHandle().value_or(std::string())));
  }
  const bool localAdHoc = isLocalAdHocServiceType(c.serviceAdHocType());
  const int64_t priority = p.priority();
  QLLogDebug(kTransportLog,
        "Daemon sending message with priority %{public}@ guid: %{public}@ identifier %{public}@ to: %@   from: %@   "
        "aliases: %@  service type: %{public}@   QoS=0x%x",
        std::string(priorityName(priority)), p.messageUUID() ? hvx::Value(*p.messageUUID()).description() : "(null)",
        p.identifier().value_or(std::string("(null)")),
        QLLoggingStringForArray(p.destinations().value_or(std::vector<std::string>())),
        QLTruncatedLoggingStringForString(p.fromID().value_or(std::string("(null)"))),
        QLLoggingStringForArray(c.aliasStrings()), std::string(localAdHoc ? "adhoc type 2" : "not local type"),
        int64_t{0});

  // Command, local marking, local destination device and message type.
  p.setCommand(commandForParameters(p));
  std::shared_ptr<HVXUTunDeliveryController> tunnel = HVXUTunDeliveryController::sharedInstance();
  if (localAdHoc) markLocalSend(p, tunnel);
  settleLocalDestination(p, c, localAdHoc, pairedDevice);
  const int64_t messageType = messageTypeFor(c, p.allowCloudDelivery());
  p.setMessageType(messageType);
  QLLogDebug("Message Delivery Type Is %@ for serviceIdentifier: %@", messageType, serviceName);

  // A request the store would drop without an answer is answered here.
  const std::vector<std::string> destinations = p.destinations().value_or(std::vector<std::string>());
  if (destinations.empty() || p.accountUUID().value_or(std::string()).empty()) {
    QLWarn("Outgoing message %@ has no destinations or no account, failing it",
           p.identifier().value_or(std::string("(null)")));
    return finish(kSendResponseNoDestination, sendError(kSendResponseNoDestination));
  }

  const bool bulkable = HandOff::_canBulkMessageWithPriorityAdHocServiceType(priority, c.serviceAdHocType());
  // A message that may be bulked is stored without its identifier as key; any other is keyed by
  // it.
  const std::string storeKey = bulkable ? std::string() : p.identifier().value_or(std::string());
  const uint32_t dataProtectionClass = c.dataProtectionClass();
  std::shared_ptr<HVXDMessageStore> store = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
  if (!store) {
    const std::string className = HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
    QLWarn("Didn't find message store for data protection class %@ for %@", className, serviceName);
    finish(kSendResponseDataProtectionClassUnavailable, sendError(kSendResponseDataProtectionClassUnavailable));
    QLWarn("Data protection class %@ is unavailable for %@, failing outgoing message", className, serviceName);
    return;
  }

  // The admission flags.
  bool canSendUrgent = priority == 300 && (!localAdHoc || hasSpace(tunnel, 300, dataProtectionClass));
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  // A non-empty sub-service takes the place of the service's own push topic in the lookup, so its
  // traffic classes are the ones that count.
  const std::optional<std::string> topic =
      p.subService() && !p.subService()->empty() ? p.subService() : c.servicePushTopic();
  std::shared_ptr<HVXDService> trafficService = services ? services->serviceWithPushTopic(topic) : nullptr;
  const bool specialTrafficClass = trafficService && hasSpecialTrafficClass(trafficService->allowedTrafficClasses());
  bool forceImmediate = p.bypassStorage() || p.bypassCadenz() || p.requireBluetooth() || specialTrafficClass;
  // Forcing skips the space check for sending, so the full queue is recorded for the hand-off
  // instead. For example, a local priority 200 message with bypassStorage and no room has
  // canSendUrgent false, forceImmediate true and localQueueFull true.
  const bool localQueueFull = localAdHoc && forceImmediate && !hasSpace(tunnel, priority, dataProtectionClass);

  // Runs before the encryption below, which may encode the message dictionary as payload: the
  // message has to point at the daemon's copy by then.
  if (hasAttachedFile(p) && !persistAttachedFile(p, attachedFile)) {
    return finish(kSendResponseAttachedFileNotPersisted, sendError(kSendResponseAttachedFileNotPersisted));
  }
  const std::optional<std::string> localDevice = p.localDestinationDeviceUUID();
  // Device IDs are compared without regard to ASCII case. With no paired device, any named device
  // counts as another one; an empty name does not. Clearing both flags makes the store keep the
  // message without an immediate send.
  if (localDevice && !localDevice->empty() && !(pairedDevice && hvx::asciiEqualIgnoringCase(*localDevice, *pairedDevice))) {
    QLLog("This local Message is not for the current device, sending to the database to be taken care of later");
    canSendUrgent = false;
    forceImmediate = false;
  }
  // Comes after every step that changes the message, because the payload is replaced by its
  // ciphertext for the local destination device.
  if (c.shouldProtectTrafficUsingClassA()) {
    int64_t error = 0;
    if (!encryptPayloadClassAOverC(p, localDevice.value_or(std::string()), serviceName, &error)) {
      QLLog(kEncryptionLog, "A over C encryption has failed to encrypt with error %ld", error);
      return finish(kSendResponseClassAEncryptionFailed, sendError(kSendResponseClassAEncryptionFailed));
    }
  }
  QLLog("CanSendUrgent %@ ForceImmediateSend %@ hasSpecialTrafficClass %@", yesNo(canSendUrgent),
        yesNo(forceImmediate), yesNo(specialTrafficClass));

  // The request shares ownership of the parameters and context, so they outlive this call until
  // the store's completion has run.
  HandOffRequest request;
  request.completion = std::move(completion);
  request.parameters = parameters;
  request.service = trafficService;
  request.context = context;
  request.willSend = std::move(willSend);
  request.destinations = destinations;
  request.serviceName = serviceName;
  request.serviceCadenzIdentifiers = c.serviceCadenzIdentifiers().value_or(std::vector<std::string>());
  request.dataProtectionClass = dataProtectionClass;
  request.isLocalAdHocService = localAdHoc;
  request.localQueueFull = localQueueFull;
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  // Without a queue controller the store answers on the current queue. Priorities 100, 200 and 300
  // have their own queues; any other value, such as 0, is mapped by the controller.
  const platform::Queue queue = !queues                                               ? platform::Queue::current()
                                : priority == 100 || priority == 200 || priority == 300 ? queues->queueForPriority(priority)
                                                                                        : queues->_queueForImplicitPriority(priority);
  // The two flags passed are "can send" and "can bypass similar messages". An urgent non-local
  // message with nothing forced gives true and false, a forced one true and true, and one for
  // another device false and false.
  store->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
      p, storeKey, canSendUrgent || forceImmediate, forceImmediate, queue,
      HandOff::storeCompletionForRequest(std::move(request)));
}

}  // namespace hvx::store
