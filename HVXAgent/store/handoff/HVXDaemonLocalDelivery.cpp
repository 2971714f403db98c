// The stored deliveries for the paired device: the account loop on the main queue, the usage-
// budget admission and the replay of one batch per account on the priority's queue.
#include "HVXAgent/store/handoff/HVXDaemonLocalDelivery.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/handoff/HVXDaemonHandOff.h"
#include "HVXAgent/store/handoff/HandOffLogNames.h"
#include "HVXAgent/store/handoff/HandOffQueues.h"
#include "HVXAgent/store/handoff/OutgoingMessageUpdates.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/HVXSendResponseCodes.h"

namespace hvx::store {
namespace {

// Replays messages kept in the store for the paired device, one account at a time. A step on the
// main queue takes the first account off a shared list, builds its send context and moves to the
// queue of the priority, where the usage budget is asked for admission. An admitted account has
// one limited batch read from the store and handed to the account send path; then, admitted or
// not, the next step is posted to the main queue. Each stored row is deleted once the send path
// reports its last call. Urgent messages enter the same loop through the handler for freed space,
// with one list per data protection class.
constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");
constexpr int64_t kDestinationDeviceNotActive = hvx::kSendResponseDestinationDeviceNotActive;

using Accounts = std::shared_ptr<std::vector<std::string>>;
using MessageTypes = std::optional<std::vector<int64_t>>;
using Context = std::shared_ptr<const HVXDAccountSendMessageContext>;

std::shared_ptr<HVXDaemonPriorityQueueController> queueController() {
  return HVXDaemonPriorityQueueController::sharedInstance();
}

// Without a priority queue controller the platform's own main queue check takes over, so the
// assertion is made in both cases.
void assertMain() {
  if (std::shared_ptr<HVXDaemonPriorityQueueController> queues = queueController()) {
    queues->assertRunningOnMain();
  } else {
    platform::assertMainQueue("_processLocalMessagesWithAccountUUIDs");
  }
}

// A null service counts as not local, so callers only have to check the account itself.
bool isLocalAdHoc(const std::shared_ptr<HVXDService>& service) {
  return service && isLocalAdHocServiceType(service->adHocServiceType());
}

// An absent string and an empty one are treated alike, which lets callers fall back to another
// value in both cases.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The client context of a replayed message's update.
hvx::ValueDictionary updateContext(const HVXDAccountSendMessageContext& context, const HVXSendParameters& parameters) {
  // The sub-service wins over the service identifier when it is set and not empty. Either key is
  // left out when its value is absent, so the dictionary can come back empty.
  hvx::ValueDictionary dictionary;
  const std::optional<std::string> service = nonEmpty(context.subService()) ? context.subService()
                                                                            : context.serviceIdentifier();
  if (service) dictionary.set(std::string(HVXMessageContextServiceIdentifierKey), hvx::Value(*service));
  if (std::optional<std::string> device = parameters.localDestinationDeviceUUID()) {
    dictionary.set(std::string(HVXMessageContextOriginalDestinationDeviceKey), hvx::Value(*device));
  }
  return dictionary;
}

// What happens once the send path has given a replayed message its final result.
void finishReplayedMessage(const Context& context, const HVXSendParameters& parameters, const HVXDMessageStore::Ref& store,
                           const std::string& guid, const std::optional<std::string>& alternateGUID, int64_t code,
                           const std::optional<HVXError>& error) {
  // Without a push topic there is nobody to address the update to, so the broadcast is skipped,
  // but the row is still deleted below.
  const std::optional<std::string> topic = context->servicePushTopic();
  if (nonEmpty(topic)) {
    // Both conditions must hold to keep quiet: the error says the destination device is not
    // active, and the service asks for silence on a switch. Any other result, success or failure,
    // is broadcast.
    if (error && error->code() == kDestinationDeviceNotActive && context->silentlyFailMessagesOnSwitch()) {
      QLLog("Messages of service %@ are silently failed on a paired-device switch, not telling clients about %@",
            context->serviceIdentifier(), parameters.identifier());
    } else if (std::shared_ptr<OutgoingMessageUpdates> updates = OutgoingMessageUpdates::sharedInstance()) {
      updates->broadcastUpdate({.topic = *topic,
                                .identifier = parameters.identifier(),
                                .alternateCallbackID = parameters.alternateCallbackID(),
                                .account = parameters.mainAccountUUID(),
                                .responseCode = code,
                                .error = error,
                                .context = updateContext(*context, parameters)});
    }
  }
  QLLog("Deleting sent outgoing non-urgent local message with guid %@? %@", guid, "YES");
  // Runs for failed sends as well as successful ones: a final result ends the life of the stored
  // copy, and a failed message is not put back for another replay.
  store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
}

// Sends one batch for one account and returns without waiting for a later final result. Each early
// return comes before a row is marked, so the stored messages stay as they were and can be picked
// up by a later run. Nothing is reported back to the caller, which goes on to the next account
// either way.
void replay(const std::optional<std::string>& accountUUID, const Context& context, int64_t priority,
            const MessageTypes& messageTypes, uint32_t dataProtectionClass) {
  if (!accountUUID) {
    QLWarn("_sendLocalDeliveryMessagesForAccountUUID called with no accountUUID.");
    return;
  }
  std::shared_ptr<HVXUTunDeliveryController> tunnel = HVXUTunDeliveryController::sharedInstance();
  // Space is checked once for the whole batch, before the store is queried, and not again for each
  // message. No tunnel controller counts as no space.
  if (!tunnel || !tunnel->hasSpaceForMessagesWithPriorityDataProtectionClass(priority, dataProtectionClass)) {
    QLLog("No space in local delivery queues for messages with priority %@ dataProtectionClass %@, bailing.",
          handOffPriorityName(priority), handOffClassName(dataProtectionClass));
    return;
  }
  if (!context) {
    QLWarn("_sendLocalDeliveryMessagesForAccountUUID called without a send context for %@", *accountUUID);
    return;
  }
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  const std::optional<std::string> device = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
  QLLog("Performing query for account UUID %@ priority %@ class %@ Local Device ID %@ ", *accountUUID,
        handOffPriorityName(priority), handOffClassName(dataProtectionClass), device);
  HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
  if (!store) {
    QLLog("No message store for %@, nothing to replay for %@", handOffClassName(dataProtectionClass), *accountUUID);
    return;
  }
  // No type list means no filter on types, while a list that is present but empty still takes the
  // filtering query. Both queries share the same byte and message limits, so what exceeds them
  // stays in the store after this call.
  std::optional<HVXDMessageStore::OutgoingMessages> messages =
      messageTypes
          ? store->unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceIDMessageTypes(
                accountUUID, priority, LocalDelivery::kReplayByteLimit, LocalDelivery::kReplayMessageLimit, device,
                *messageTypes)
          : store->unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceID(
                accountUUID, priority, LocalDelivery::kReplayByteLimit, LocalDelivery::kReplayMessageLimit, device);
  QLLog("Got %lu query messages", static_cast<uint64_t>(messages ? messages->size() : 0));
  if (!messages) return;

  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  for (const HVXDOutgoingMessage::Ref& message : *messages) {
    const std::string guid = message->guid().value_or(std::string());
    const std::optional<std::string> alternateGUID = message->alternateGUID();
    // The row is marked as sent before the hand-off and deleted only after the last call. In
    // between it stays in the store with that mark.
    store->markOutgoingMessageWithGUIDAsSent(guid, true);
    // Held by a shared pointer because the completion below reads the parameters again and may run
    // after this iteration has ended.
    auto parameters = std::make_shared<HVXSendParameters>(message->copySendParameters());
    if (std::optional<hvx::Data> data = parameters->data()) {
      hvx::logDebug(kDaemonLog,
                    "account %@ _sendLocalDeliveryMessagesForAccountUUID with data size: %d to: %@ identifier: %@ "
                    "guid: %@",
                    *accountUUID, static_cast<int64_t>(data->size()), parameters->destinations(),
                    parameters->identifier(), guid);
    } else {
      hvx::logDebug(kDaemonLog, "account %@ _sendLocalDeliveryMessagesForAccountUUID: %@ to: %@ identifier: %@ guid: %@",
                    *accountUUID, parameters->message() ? "<message>" : "<none>", parameters->destinations(),
                    parameters->identifier(), guid);
    }
    std::shared_ptr<HVXDService> service = services ? services->serviceWithPushTopic(context->servicePushTopic()) : nullptr;
    // The completion owns copies of all it needs, including the store reference, so the row can be
    // deleted from the same store that supplied it.
    HVXDAccount::sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
        parameters, std::move(service), context, nullptr,
        [context, parameters, store, guid, alternateGUID](int64_t code, const std::optional<HVXError>& error,
                                                          bool lastCall) {
          // Interim results leave the row alone. For example, code 11 with lastCall false returns
          // here, and a later code 0 with lastCall true broadcasts the update and deletes the row.
          if (!lastCall) return;
          finishReplayedMessage(context, *parameters, store, guid, alternateGUID, code, error);
        });
  }
}

// The context a step replays with: the super account's, naming the account's own service as
// its sub-service, when there is one; else the account's own.
std::shared_ptr<HVXDAccountSendMessageContext> contextForAccount(const HVXDAccount& account) {
  if (std::shared_ptr<HVXDAccount> superAccount = account.superAccount()) {
    if (std::shared_ptr<HVXDAccountSendMessageContext> context = superAccount->newSendMessageContext()) {
      std::shared_ptr<HVXDService> service = account.service();
      // Admission and client updates prefer the sub-service, so they name the account's own
      // service although the rest of the context belongs to the super account.
      context->setSubService(service ? std::optional<std::string>(service->pushTopic()) : std::nullopt);
      return context;
    }
  }
  // Also reached when the super account yields no context. The result may be null, and the loop
  // then skips the account.
  return account.newSendMessageContext();
}

// Handles one account per call and relies on every path running the continuation exactly once; a
// path that missed it would strand the accounts still in the list. With two accounts there are
// three steps: the first two take one account each, and the third finds the list empty and stops.
void accountLoopStep(Accounts accountUUIDs, int64_t priority, uint32_t dataProtectionClass, MessageTypes messageTypes) {
  assertMain();
  QLLog("_processLocalMessagesWithAccountUUIDs with number of accountUUIDs %d priority %@ class %@",
        static_cast<int64_t>(accountUUIDs->size()), handOffPriorityName(priority), handOffClassName(dataProtectionClass));
  hvx::logDebug(kDaemonLog, "accountUUIDs: %@", *accountUUIDs);
  if (accountUUIDs->empty()) {
    QLLog("No pending non-urgent local messages to send, returning");
    return;
  }
  // Copied before the erase, which destroys the element. The erase also shortens the caller's own
  // vector, since the list is shared and not copied.
  const std::string accountUUID = accountUUIDs->front();
  accountUUIDs->erase(accountUUIDs->begin());
  // Posting to the main queue brings the next step back to where the list may be touched, because
  // the replay ends on the queue of the priority.
  auto continuation = [accountUUIDs, priority, dataProtectionClass, messageTypes] {
    handOffPostToMain([accountUUIDs, priority, dataProtectionClass, messageTypes] {
      accountLoopStep(accountUUIDs, priority, dataProtectionClass, messageTypes);
    });
  };

  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = accounts ? accounts->accountWithUniqueID(accountUUID) : nullptr;
  std::shared_ptr<HVXDAccountSendMessageContext> mutableContext;
  if (account && isLocalAdHoc(account->service())) mutableContext = contextForAccount(*account);
  // One test covers an unknown account, a service that is not local ad-hoc and a context that
  // could not be made. Past it, the account is known to be non-null.
  if (!mutableContext) {
    QLLog("Skipping invalid accountUUID %@ for account %@", accountUUID,
          account ? account->uniqueID() : std::string("(null)"));
    continuation();
    return;
  }
  const Context context = mutableContext;
  // Made only for the admission check: it carries the priority and perhaps an override, while each
  // replayed message brings its own parameters.
  auto parameters = std::make_shared<HVXSendParameters>();
  parameters->setPriority(priority);
  const std::optional<std::string> checkedService =
      nonEmpty(context->subService()) ? context->subService() : context->serviceIdentifier();
  const std::vector<std::string> identifiers = context->serviceCadenzIdentifiers().value_or(std::vector<std::string>());
  const platform::Queue queue = handOffQueueOfPriority(priority);
  const std::string uuid = account->uniqueID();

  auto replayThenContinue = [uuid, context, priority, messageTypes, dataProtectionClass, continuation](bool admitted) {
    if (admitted) replay(uuid, context, priority, messageTypes, dataProtectionClass);
    continuation();
  };
  // The admission check asserts that it runs on the queue it is given, hence the hop. Everything
  // is captured by value because this step may have returned by the time the block runs.
  queue.async([=] {
    HandOff::
        _performCadenzCheckAndSendForServiceIdentifierServiceCadenzIdentifiersSendParametersLogStringFromQueueCompletionBlock(
            checkedService, identifiers, *parameters, std::nullopt, queue, [=](bool admitted) {
              if (admitted) {
                replayThenContinue(true);
                return;
              }
              // Refused: the budgets the account's stored messages carry may still admit them.
              HVXDMessageStore::Ref store =
                  HVXDMessageStore::sharedInstanceForDataProtectionClass(context->dataProtectionClass());
              const std::set<std::string> overrides =
                  store ? store->cadenzIdentifiersOverrideForAccountWithGUIDPriority(accountUUID, priority)
                        : std::set<std::string>();
              // With no override to try, a second check would have nothing new to offer, so the
              // account's messages stay stored and the loop moves on.
              if (overrides.empty()) {
                continuation();
                return;
              }
              // The second check is the last one: if it refuses too, the replay is skipped and
              // only the continuation runs.
              parameters->setCadenzIdentifiersOverride(std::vector<std::string>(overrides.begin(), overrides.end()));
              HandOff::
                  _performCadenzCheckAndSendForServiceIdentifierServiceCadenzIdentifiersSendParametersLogStringFromQueueCompletionBlock(
                      context->serviceIdentifier(), identifiers, *parameters, std::nullopt, queue, replayThenContinue);
            });
  });
}

}  // namespace

void LocalDelivery::_processLocalMessagesWithAccountUUIDsPriorityDataProtectionClass(
    std::shared_ptr<std::vector<std::string>> accountUUIDs, int64_t priority, uint32_t dataProtectionClass) {
  _processLocalMessagesWithAccountUUIDsPriorityDataProtectionClassMessageTypes(std::move(accountUUIDs), priority,
                                                                              dataProtectionClass, std::nullopt);
}

void LocalDelivery::_processLocalMessagesWithAccountUUIDsPriorityDataProtectionClassMessageTypes(
    std::shared_ptr<std::vector<std::string>> accountUUIDs, int64_t priority, uint32_t dataProtectionClass,
    std::optional<std::vector<int64_t>> messageTypes) {
  // The step dereferences the list, so a null one becomes empty and the loop ends at once.
  if (!accountUUIDs) accountUUIDs = std::make_shared<std::vector<std::string>>();
  accountLoopStep(std::move(accountUUIDs), priority, dataProtectionClass, std::move(messageTypes));
}

// Goes straight to the replay with no usage-budget check, so admission is up to the caller. All
// message types are included.
void LocalDelivery::_sendLocalDeliveryMessagesForAccountUUIDThreadContextPriorityDataProtectionClass(
    const std::optional<std::string>& accountUUID, std::shared_ptr<const HVXDAccountSendMessageContext> context,
    int64_t priority, uint32_t dataProtectionClass) {
  replay(accountUUID, context, priority, std::nullopt, dataProtectionClass);
}

void LocalDelivery::_sendLocalDeliveryMessagesForAccountUUIDThreadContextPriorityMessageTypesDataProtectionClass(
    const std::optional<std::string>& accountUUID, std::shared_ptr<const HVXDAccountSendMessageContext> context,
    int64_t priority, std::optional<std::vector<int64_t>> messageTypes, uint32_t dataProtectionClass) {
  replay(accountUUID, context, priority, messageTypes, dataProtectionClass);
}

// Looks up the accounts with waiting urgent messages class by class and starts a separate loop for
// each class. The first step of each loop runs inside this call and later ones are posted, so the
// loops of different classes can interleave on the main queue.
void LocalDelivery::_handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
    const std::optional<std::vector<uint32_t>>& dataProtectionClasses,
    const std::optional<std::vector<int64_t>>& messageTypes) {
  assertMain();
  QLLog("Handling Space Becoming available for urgent local messages");
  // The defaults apply only when no list is given. An empty list of classes is kept as it is, and
  // then nothing is processed.
  const std::vector<uint32_t> classes = dataProtectionClasses.value_or(std::vector<uint32_t>{1, 0, 2});
  const std::vector<int64_t> types = messageTypes.value_or(std::vector<int64_t>{4, 2, 5, 6});
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  for (uint32_t dataProtectionClass : classes) {
    std::optional<HVXDMessageStore::Strings> waiting =
        HVXDMessageStore::unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(dataProtectionClass, types);
    // Each class needs a new list, because its loop keeps removing entries after this iteration is
    // over.
    auto eligible = std::make_shared<std::vector<std::string>>();
    for (const std::string& uuid : waiting.value_or(HVXDMessageStore::Strings())) {
      std::shared_ptr<HVXDAccount> account = accounts ? accounts->accountWithUniqueID(uuid) : nullptr;
      // Accounts that are unknown or not local ad-hoc are left out here. The loop repeats the
      // test, as an account may have changed before its step comes up.
      if (account && isLocalAdHoc(account->service())) eligible->push_back(uuid);
    }
    _processLocalMessagesWithAccountUUIDsPriorityDataProtectionClass(eligible, 300, dataProtectionClass);
  }
}

}  // namespace hvx::store
