// The account's server half of a send, and the operations beside it: the older all-arguments
// send, decryption with the account's identity and the default-device decision.
#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountSendErrors.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "HVXAgent/delivery/send/RemoteSendMessage.h"
#include "HVXAgent/delivery/send/SendEntrySteps.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/VZIDs.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kSendLog = OSLogHandleForHVXCategory("AccountSend");
constexpr hvx::LogHandle kAccountLog = OSLogHandleForHVXCategory("HVXDAccount");
constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("Messaging");

// The messaging bag's switch that turns a service's sending off: a number of 1 or more.
bool serviceDisabledByBag(const std::string& serviceIdentifier) {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  if (!bag) return false;
  std::optional<int64_t> value = bag->int64ForKey("service-disable-" + serviceIdentifier);
  // A missing bag, a missing key or a value of 0 leaves the service on. For a service "a.b" the
  // key read is "service-disable-a.b", and a value of 1 or 2 turns it off.
  return value && *value >= 1;
}

}  // namespace

void AccountSendPath::sendRemotely(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters,
                                   std::optional<hvx::Data> data, std::optional<HVXProtobuf> protobuf,
                                   WillSend willSend, Completion completion) {
  platform::assertMainQueue();
  std::shared_ptr<HVXDService> service = account.service();
  const std::string serviceIdentifier = service ? service->identifier() : std::string();
  // A switched-off service is still answered, so the client and the stored copy are not left
  // waiting for a result that never comes.
  if (serviceDisabledByBag(serviceIdentifier)) {
    hvx::logDefault(kSendLog, "Server has disabled service: %@, dropping this on the floor", serviceIdentifier);
    QLLogBacktrace(kAccountLog);
    if (completion) completion(2, sendError(2), true);
    return;
  }
  if (!parameters->fromID() || parameters->fromID()->empty()) {
    QLWarn("Failing message to: %@   from: %@    invalid caller ID", describeList(parameters->destinations()),
           QLTruncatedLoggingStringForString(parameters->fromID().value_or("")));
    if (completion) completion(7, sendError(7), true);
    return;
  }

  RemoteMessageDictionary built = buildRemoteMessageDictionary(*parameters, data, protobuf, platform::Clock::now());
  if (!built.dictionary) {
    if (completion) completion(built.refusedCode, sendError(built.refusedCode), true);
    return;
  }
  hvx::ValueDictionary message = std::move(*built.dictionary);

  const std::string fromID = *parameters->fromID();
  const std::string senderURI = parameters->domovaPayload() ? fromID : hvx::_bestGuessURI(fromID);
  std::optional<hvx::Data> callerCert;
  if (std::optional<hvx::Value> cert = account._certForFromURI(senderURI)) callerCert = cert->as<hvx::Data>();
  hvx::logDefault(kSendLog, "Registration %@   URIs %@  callerCert %@",
                  account.registration() ? std::string("present") : std::string("none"), describeList(account.uris()),
                  callerCert ? std::string("present") : std::string("none"));

  std::optional<std::string> topic;
  std::string serviceName = serviceIdentifier;
  if (service && service->adHocServiceType() == 5) {
    std::shared_ptr<HVXDAccount> primary = account.primaryAccount();
    std::shared_ptr<HVXDService> primaryService = primary ? primary->service() : nullptr;
    if (primaryService) topic = primaryService->pushTopic();
    serviceName = account.primaryServiceName();
    if (std::optional<std::string> name = service->serviceName()) {
      message.set(std::string(HVXAdHocServiceKey), hvx::Value(*name));
    } else {
      QLWarn("Warning, missing %@ to add to %s", std::string(HVXAdHocServiceKey), "hvxMessage");
    }
  } else if (service) {
    topic = service->pushTopic();
  }

  const std::string messageID = QJUUIDStringFromData(*parameters->messageUUID()).value_or("");
  const std::string command = parameters->command() ? std::to_string(*parameters->command()) : std::string("none");
  hvx::logDefault(kSendLog, "Sending message (c = %@) %@ to filteredDestinations %@ (originally %@) for topic %@",
                  command, messageID, describeList(parameters->destinations()), describeList(parameters->destinations()),
                  topic.value_or(""));
  hvx::logDebug(kTransportLog, "Sending message ID (%@) using push to %@ for topic %@", messageID,
                  describeList(parameters->destinations()), topic.value_or(""));

  HVXDeliveryController::WillSendBlock controllerWillSend;
  if (willSend) {
    controllerWillSend = [willSend](const std::shared_ptr<HVXDeliveryController>&,
                                    const std::optional<std::vector<std::string>>& picked,
                                    const std::optional<std::vector<std::string>>& skipped,
                                    const std::optional<HVXDeliveryController::PropertyMap>& propertyMap) {
      willSend(picked, skipped, propertyMap);
    };
  }
  std::optional<HVXRegistrationProperties> properties;
  if (parameters->requireAllRegistrationProperties() || parameters->requireLackOfRegistrationProperties() ||
      parameters->interestingRegistrationProperties()) {
    HVXRegistrationProperties filter;
    filter.requireAll = parameters->requireAllRegistrationProperties();
    filter.lackAll = parameters->requireLackOfRegistrationProperties();
    if (willSend) filter.interesting = parameters->interestingRegistrationProperties();
    hvx::logDefault(kSendLog, "This send requires %@, a lack of %@, and is interested in %@ registration properties",
                    describeNames(filter.requireAll), describeNames(filter.lackAll), describeNames(filter.interesting));
    properties = std::move(filter);
  }

  // The acknowledgement and the completion share the caller's completion.
  struct Reports {
    Completion completion;
    bool ended = false;  // the last call has gone
  };
  auto shared = std::make_shared<Reports>(Reports{std::move(completion)});
  HVXDeliveryController::AckBlock ack;
  if (shared->completion) {
    ack = [shared] {
      hvx::logDebug(kSendLog,
                      "All courier acks have completed, informing the next layer that the message has been sent "
                      "sucessfully");
      // Reported behind what the main queue holds already: the server answers a device's frame
      // with its acceptance and its result together, and when that result was the last one the
      // final report says it all, so that the caller hears of each device once.
      platform::Queue::main().async([shared] {
        if (!shared->ended && shared->completion) shared->completion(0, std::nullopt, false);
      });
    };
  }
  HVXDeliveryController::SendCompletion sendCompletion =
      [shared, parameters](const std::shared_ptr<HVXDeliveryController>&,
                           const std::optional<HVXDeliveryController::URIs>& uris, int64_t code,
                           const std::optional<HVXError>& error, bool lastCall) {
        hvx::logDefault(kSendLog,
                        " => Send completed with resultCode %ld, send error %@, lastCall %@ for displayIDs %@  "
                        "messageUUID %@",
                        code, error ? error->description() : std::string("(null)"), lastCall ? "YES" : "NO",
                        describeList(uris), QJUUIDStringFromData(parameters->messageUUID().value_or(hvx::Data())).value_or(""));
        if (lastCall) shared->ended = true;
        if (shared->completion) shared->completion(code, error, lastCall);
      };

  std::shared_ptr<HVXDeliveryController> controller = HVXDeliveryController::sharedInstance();
  if (!controller) {
    if (shared->completion) shared->completion(2, sendError(2), true);
    return;
  }
  controller
      ->sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
          message, messageID, parameters->dataToEncrypt(), serviceName, parameters->wantsResponse(),
          parameters->expirationDate(), parameters->enforceRemoteTimeouts(), service && service->canUseLargePayload(),
          service && service->sendOnePerToken(), service && service->allowPartialSendsToSucceed(),
          parameters->priority(), parameters->fireAndForget(), senderURI, callerCert, parameters->destinations(),
          parameters->accessToken(), topic, properties, parameters->fakeMessage(), parameters->alwaysSkipSelf(),
          std::move(ack), std::move(controllerWillSend), std::move(sendCompletion));
}

// Turns the older argument list into send parameters and runs them through
// sendMessageWithSendParameters, so both forms share the same checks, split and completion
// handling.
void AccountSendPath::sendMessage(::HVXDAccount& account, hvx::accounts::AccountMessageSend send) {
  platform::assertMainQueue();
  if (!account.isRegistrationActive()) {
    QLWarn("Registration is not active on account %@, ignoring...", account.uniqueID());
    // Code 9 comes without an error object, unlike the failures that go through sendError.
    if (send.completionBlock) send.completionBlock(9, std::nullopt, true);
    return;
  }
  auto parameters = std::make_shared<HVXSendParameters>();
  parameters->setMessage(send.message);
  parameters->setBulkedPayload(send.bulkedPayload);
  parameters->setFromID(send.fromID);
  parameters->setDestinations(send.toDestinations);
  parameters->setUseDictAsTopLevel(send.useDictAsTopLevel);
  parameters->setDataToEncrypt(send.dataToEncrypt);
  parameters->setEncryptPayload(send.encryptPayload);
  parameters->setWantsResponse(send.wantsResponse);
  // The argument is a point in time while the parameters take a duration, so the current time is
  // subtracted: an expiration at 1000 with the clock at 940 gives a timeout of 60. A date already
  // past gives a negative one, and without a date no timeout is set.
  if (send.expirationDate) parameters->setTimeout(send.expirationDate->secondsSince2001 - platform::Clock::now());
  parameters->setCommand(send.command);
  parameters->setWantsDeliveryStatus(send.wantsDeliveryStatus);
  if (send.deliveryStatusContext) parameters->setDeliveryStatusContext(send.deliveryStatusContext->as<hvx::ValueDictionary>());
  parameters->setMessageUUID(send.messageUUID);
  parameters->setPriority(send.priority);
  parameters->setLocalDelivery(send.localDelivery);
  WillSend willSend;
  if (send.willSendBlock) {
    // The older block takes no arguments, so the picked and skipped lists and the property map are
    // dropped here. The block is copied into the lambda because the send can outlive this call.
    willSend = [block = send.willSendBlock](const std::optional<std::vector<std::string>>&,
                                            const std::optional<std::vector<std::string>>&,
                                            const std::optional<hvx::accounts::AccountSendCallbacks::PropertyMap>&) { block(); };
  }
  sendMessageWithSendParameters(account, std::move(parameters), std::move(willSend), std::move(send.completionBlock));
}

bool AccountSendPath::shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(
    const ::HVXDAccount& account, const std::optional<std::string>& fromID) {
  platform::assertMainQueue();
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  if (!pairing || !pairing->isPaired()) {
    hvx::logDebug(kSendLog, "No paired device exists, There is no need to proxy");
    return false;
  }
  std::shared_ptr<HVXDService> service = account.service();
  if (!service || !service->shouldAllowProxyDelivery()) {
    hvx::logDefault(kSendLog, "Proxy Delivery is disabled in the service plist, No need to continue");
    return false;
  }
  std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance();
  const HVXDAccountController::AccountList accounts =
      registry ? registry->accountsOnService(service) : HVXDAccountController::AccountList();
  if (accounts.size() == 1) {
    hvx::logDefault(kSendLog,
                    "Only 1 account exists on this service, We will need to proxy this and include the default "
                    "paired device as a destination");
    return true;
  }
  for (const std::shared_ptr<HVXDAccount>& other : accounts) {
    std::optional<hvx::ValueDictionary> device = other ? other->defaultPairedDependentRegistration() : std::nullopt;
    if (!device) continue;
    hvx::logDefault(kSendLog, "Found Default paired device %@ ", hvx::Value(*device));
    std::optional<hvx::Value::Array> identities = hvx::Value(*device).get<hvx::Value::Array>(HVXDevicePropertyIdentities);
    if (!identities) continue;
    for (const hvx::Value& identity : *identities) {
      std::optional<std::string> uri = identity.get<std::string>(HVXDevicePropertyIdentitiesURI);
      if (!uri) continue;
      hvx::logDefault(kSendLog, "Comparing %@  To %@ ", *uri, fromID.value_or(""));
      if (fromID && PXAreIDsEquivalent(*uri, *fromID)) {
        hvx::logDefault(kSendLog, "These ID's are the same, We will not be proxying this message");
        return false;
      }
    }
  }
  return true;
}

}  // namespace hvx::delivery
