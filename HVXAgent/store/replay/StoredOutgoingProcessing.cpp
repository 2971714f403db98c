/*
 * Works through the outgoing messages left in the message stores, either failing and deleting them
 * or sending them again. The deleting operation reads a limited batch on the priority queue, hops
 * to main to choose by account and service, then returns to the priority queue to report and
 * delete. The urgent resend starts on main: it reads store by store, marks each message as sent,
 * hands it to its account and deletes it in the send's last completion. Messages of accounts still
 * registering stay unsent until their setup completes, with waitingForRegistration_ holding one
 * pending setup per account. The start-up replay at the end runs these steps in a fixed order.
 */
#include "HVXAgent/store/replay/StoredOutgoingProcessing.h"

#include <map>
#include <set>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/HVXDMessageStoreMap.h"
#include "HVXAgent/store/handoff/HVXDaemonLocalDelivery.h"
#include "HVXAgent/store/handoff/HandOffLogNames.h"
#include "HVXAgent/store/handoff/HandOffQueues.h"
#include "HVXAgent/store/handoff/OutgoingMessageUpdates.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXTrafficClasses.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/HVXSendResponseCodes.h"
#include "platform/runtime/Queue.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");
// The priority that the resend reads, and the only one whose failure updates are sent with a
// boosted context.
constexpr int64_t kUrgentPriority = 300;
constexpr int64_t kDestinationDeviceNotActive = hvx::kSendResponseDestinationDeviceNotActive;
// The same number that the resend asks the account controller for when it runs for local accounts
// only.
constexpr int64_t kLocalAccountType = 2;
constexpr const char* kReasonKey = "Reason";

using Messages = std::vector<HVXDOutgoingMessage::Ref>;

std::shared_ptr<::HVXDaemonPriorityQueueController> queues() {
  return ::HVXDaemonPriorityQueueController::sharedInstance();
}

// Without a queue controller the platform's own main-queue check stands in, so the rule is still
// checked.
void assertMain() {
  if (auto controller = queues()) {
    controller->assertRunningOnMain();
  } else {
    platform::assertMainQueue();
  }
}

// With no queue controller the task is dropped, not run in place: a deleting pass then removes
// nothing and its messages stay stored.
void onPriorityQueue(int64_t priority, platform::Task task) {
  if (auto controller = queues()) controller->performBlockWithPriorityPriority(std::move(task), static_cast<int32_t>(priority));
}

std::optional<std::string> pairedDeviceUniqueID() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
}

// Null covers three cases alike: no ID on the message, no account controller, and no account with
// that ID. Callers treat all three as an account that no longer exists.
std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::optional<std::string>& uniqueID) {
  if (!uniqueID) return nullptr;
  std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
  return accounts ? accounts->accountWithUniqueID(*uniqueID) : nullptr;
}

std::shared_ptr<QLMessageContext> boostedContext(bool boost) {
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(boost);
  return context;
}

// The original-device key is left out when the message has no device, so a reader must expect it
// to be absent.
hvx::ValueDictionary updateContext(const std::string& topic, const std::optional<std::string>& destinationDevice) {
  hvx::ValueDictionary context;
  context.set(std::string(HVXMessageContextServiceIdentifierKey), hvx::Value(topic));
  if (destinationDevice) {
    context.set(std::string(HVXMessageContextOriginalDestinationDeviceKey), hvx::Value(*destinationDevice));
  }
  return context;
}

// One final update about a stored message to the clients of the topic's service that consume
// outgoing-message updates, with the message context given. The broadcast queue is the main
// queue's.
using Update = OutgoingMessageUpdates::Update;

// The update is carried by value, so the stored message may be deleted as soon as this returns,
// before the block has run on main. If there is no daemon by then, the update is dropped.
void broadcastUpdate(Update update, std::shared_ptr<QLMessageContext> messageContext) {
  handOffPostToMain([update = std::move(update), messageContext = std::move(messageContext)]() mutable {
    std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
    if (!daemon) return;
    // Copied before the call because the update is moved into the block built in the same argument
    // list; reading the topic from it there could find it already moved away.
    const std::string topic = update.topic;
    daemon->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
        [update = std::move(update)](const ::HVXDaemon::EventProxy& proxy) {
          if (!proxy) return;
          proxy->messageIdentifierAlternateCallbackIDForAccountUpdatedWithResponseCodeErrorLastCallContext(
              update.identifier, update.alternateCallbackID, update.account, update.responseCode, update.error, true,
              update.context);
        },
        topic, std::string(kHVXMessagingEntitlement), std::nullopt,
        kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, messageContext);
  });
}

// An enabled account that registers with the server and whose registration has not ended
// yet: neither registered (5) nor failed (-1). A disabled one is not set up again for its
// stored messages, and a Local one sends over the paired device's link: theirs go as before.
bool awaitsRegistration(const HVXDAccount& account) {
  const int64_t status = account.registrationStatus();
  return account.accountType() != kLocalAccountType && account.isEnabled() && status >= 1 && status <= 4;
}

// A missing service and an empty topic give the same answer, none, which callers take to mean that
// there is nobody to send an update to.
std::optional<std::string> nonEmptyTopic(const std::shared_ptr<HVXDService>& service) {
  if (!service || service->pushTopic().empty()) return std::nullopt;
  return service->pushTopic();
}

// The urgent read gives the messages without their payloads, and a message resent from it
// would reach its peers empty: each is replaced by its copy with the payload, read by message
// type (the one read of the store that gives payloads for these accounts). A message the
// payload read does not give (changed in between) stays as it was read.
void withPayloads(HVXDMessageStore& store, const std::vector<std::string>& accountIDs,
                  const std::optional<std::string>& device, int64_t limit, Messages& messages) {
  // The payload read takes one message type at a time, so the distinct types are gathered first:
  // messages of types 0, 0 and 3 cost two reads, not three. A message without a type counts as
  // type 0.
  std::set<int64_t> types;
  for (const HVXDOutgoingMessage::Ref& message : messages) {
    if (message) types.insert(message->messageType().value_or(0));
  }
  // Keyed by GUID because the payload reads return their own objects in their own order. Replacing
  // entries in place below keeps the order and the number of messages from the urgent read.
  std::map<std::string, HVXDOutgoingMessage::Ref> complete;
  for (int64_t type : types) {
    std::optional<Messages> read =
        store.allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
            accountIDs, device, kUrgentPriority, limit, true, type);
    for (const HVXDOutgoingMessage::Ref& message : read.value_or(Messages())) {
      if (message && message->guid()) complete[*message->guid()] = message;
    }
  }
  for (HVXDOutgoingMessage::Ref& message : messages) {
    if (!message || !message->guid()) continue;
    auto found = complete.find(*message->guid());
    if (found != complete.end()) message = found->second;
  }
}

}  // namespace

// The object must be owned by a shared pointer: the posted blocks hold it through weak_from_this,
// which stays empty for an object built any other way, and each of them would then give up without
// doing its work.
std::shared_ptr<StoredOutgoingProcessing> StoredOutgoingProcessing::create(PipelineSteps steps, int64_t passLimit) {
  return std::make_shared<StoredOutgoingProcessing>(std::move(steps), passLimit);
}

// ---- the deleting operation ----

void StoredOutgoingProcessing::_processDeletingMessagesWithPriorityReasonResponseCodeAllowedTrafficClasses(
    int64_t priority, const std::string& reason, int64_t responseCode,
    const std::optional<std::set<std::string>>& allowedTrafficClasses) {
  assertMain();
  // Every hop holds the object weakly. If it goes away between two hops the pass just ends, and
  // messages not yet deleted stay in their stores.
  std::weak_ptr<StoredOutgoingProcessing> weakSelf = weak_from_this();
  onPriorityQueue(priority, [weakSelf, priority, reason, responseCode, allowedTrafficClasses] {
    if (std::shared_ptr<StoredOutgoingProcessing> self = weakSelf.lock()) {
      self->readDeletingPass(priority, reason, responseCode, allowedTrafficClasses);
    }
  });
}

// First of three stages, run on the queue of the given priority. Payloads are not asked for, since
// failing a message needs only its identifiers. The messages then go to main for
// selectForDeleting, and the selection comes back to finishDeletingPass on this queue.
void StoredOutgoingProcessing::readDeletingPass(int64_t priority, const std::string& reason, int64_t responseCode,
                                                const std::optional<std::set<std::string>>& allowedTrafficClasses) {
  if (auto controller = queues()) controller->assertRunningWithPriority(priority);
  Messages messages = ::HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
      passLimit_, priority, false, pairedDeviceUniqueID());
  QLLog(kDaemonLog, "Processing stored %lu outgoing messages due to unpairing. Priority %@",
        static_cast<uint64_t>(messages.size()), handOffPriorityName(priority));
  // Taken before the messages are moved into the block below, after which their count can no
  // longer be read here. A full batch is the sign that more may be stored.
  const bool batchWasFull = static_cast<int64_t>(messages.size()) >= passLimit_;
  std::weak_ptr<StoredOutgoingProcessing> weakSelf = weak_from_this();
  handOffPostToMain([weakSelf, priority, reason, responseCode, allowedTrafficClasses, messages = std::move(messages),
               batchWasFull] {
    std::shared_ptr<StoredOutgoingProcessing> self = weakSelf.lock();
    if (!self) return;
    Selection selection = selectForDeleting(messages, allowedTrafficClasses);
    onPriorityQueue(priority, [weakSelf, priority, reason, responseCode, allowedTrafficClasses,
                               selection = std::move(selection), batchWasFull]() mutable {
      if (std::shared_ptr<StoredOutgoingProcessing> strong = weakSelf.lock()) {
        strong->finishDeletingPass(priority, reason, responseCode, allowedTrafficClasses, std::move(selection),
                                   batchWasFull);
      }
    });
  });
  // Logged once the batch has been posted to main; the deletes of this pass happen in a later
  // task.
  QLLog(kDaemonLog, "Finished processing stored outgoing messages due to unpairing. Priority %@", handOffPriorityName(priority));
}

// Runs on main, where accounts and services are looked up, and changes nothing in the stores. A
// message of an account that exists but is not local ad hoc is left alone, one whose service has a
// topic becomes a failure to report, and one with no account or no topic is deleted without an
// update.
StoredOutgoingProcessing::Selection StoredOutgoingProcessing::selectForDeleting(
    const Messages& messages, const std::optional<std::set<std::string>>& allowedTrafficClasses) {
  assertMain();
  Selection selection;
  for (const HVXDOutgoingMessage::Ref& message : messages) {
    if (!message) continue;
    const std::optional<std::string> accountGUID = message->accountGUID();
    std::shared_ptr<HVXDAccount> account = accountWithUniqueID(accountGUID);
    std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
    if (account && !(service && isLocalAdHocServiceType(service->adHocServiceType()))) continue;  // not the paired device's to fail
    if (!account) {
      QLWarn(kDaemonLog,
             "Found stored outgoing message from account with guid %@ which no longer exists or is not local type.",
             accountGUID);
    }
    // Without a set of traffic classes no message is spared, which is how unpairing takes them
    // all. A message whose account is gone has no service to compare and so is not spared either.
    if (allowedTrafficClasses && service && HVXIsTrafficAllowed(allowedTrafficClasses, service->allowedTrafficClasses())) {
      continue;  // its traffic is still let through
    }
    if (std::optional<std::string> topic = nonEmptyTopic(service)) {
      selection.failures.push_back({*topic, message});
    } else {
      selection.plainDeletes.push_back(message);
    }
  }
  return selection;
}

// Last stage, back on the priority queue. It reports and deletes what was selected, then decides
// whether another pass is worthwhile.
void StoredOutgoingProcessing::finishDeletingPass(int64_t priority, const std::string& reason, int64_t responseCode,
                                                  const std::optional<std::set<std::string>>& allowedTrafficClasses,
                                                  Selection selection, bool batchWasFull) {
  if (auto controller = queues()) controller->assertRunningWithPriority(priority);
  for (const HVXDOutgoingMessage::Ref& message : selection.plainDeletes) {
    if (std::optional<std::string> guid = message->guid()) {
      ::HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUID(*guid, message->alternateGUID());
    }
  }
  hvx::ValueDictionary userInfo;
  userInfo.set(kReasonKey, hvx::Value(reason));
  // One error serves the whole pass, because the reason and the response code are the same for
  // every message in it.
  const HVXError error(std::string(HVXSendErrorDomain), responseCode, userInfo);
  for (const Failure& failure : selection.failures) {
    const HVXDOutgoingMessage& message = *failure.message;
    // The account reported to clients is the message's main account, not the account GUID that the
    // selection looked up.
    broadcastUpdate({.topic = failure.topic,
                     .identifier = message.guid(),
                     .alternateCallbackID = message.alternateGUID(),
                     .account = message.mainAccountGuid(),
                     .responseCode = responseCode,
                     .error = error,
                     .context = updateContext(failure.topic, message.localDestinationDeviceUUID())},
                    boostedContext(priority == kUrgentPriority));
    if (std::optional<std::string> guid = message.guid()) {
      ::HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUID(*guid, message.alternateGUID());
    }
  }
  // Messages past the limit wait for another pass; one that removed nothing would only read the
  // same messages again.
  const bool removedAny = !selection.plainDeletes.empty() || !selection.failures.empty();
  // With a limit of 100 and 250 messages that are all selected, the passes take 100, 100 and 50,
  // and the third stops because it was not full. The call can be direct, since this is already the
  // right queue, and the stack does not grow, since the next pass posts its work and returns.
  if (batchWasFull && removedAny) readDeletingPass(priority, reason, responseCode, allowedTrafficClasses);
}

void StoredOutgoingProcessing::_processDisallowedMessages() {
  assertMain();
  std::shared_ptr<HVXUTunDeliveryController> tunnel = HVXUTunDeliveryController::sharedInstance();
  const std::optional<std::set<std::string>> allowed = tunnel ? tunnel->allowedTrafficClasses() : std::nullopt;
  // Three separate operations, one for each priority, each reading and continuing on its own. All
  // three use the one set of allowed classes taken above, so a later change in the tunnel does not
  // affect them.
  for (int64_t priority : {300, 200, 100}) {
    _processDeletingMessagesWithPriorityReasonResponseCodeAllowedTrafficClasses(priority, kDisallowedReason,
                                                                              kDisallowedResponseCode, allowed);
  }
}

// Differs from the disallowed case only in its reason and code and in passing no traffic classes,
// so that nothing is kept for being allowed traffic.
void StoredOutgoingProcessing::_processMessagesUponUnpairing() {
  assertMain();
  for (int64_t priority : {300, 200, 100}) {
    _processDeletingMessagesWithPriorityReasonResponseCodeAllowedTrafficClasses(priority, kUnpairedReason,
                                                                              kUnpairedResponseCode, std::nullopt);
  }
}

// ---- the urgent resend ----

void StoredOutgoingProcessing::_processStoredOutgoingUrgentMessagesProcessLocalAccounts(bool localOnly) {
  // Gathers the account IDs of one kind, type 2 or else types 1 and 0, and resends for them in a
  // single pass. A device is given only for the local kind; the others are read with none.
  assertMain();
  QLLog(kDaemonLog, "Processing stored outgoing urgent messages LocalOnly: %@", yesNo(localOnly));
  std::shared_ptr<::HVXDAccountController> controller = ::HVXDAccountController::sharedInstance();
  std::vector<std::string> accountIDs;
  // Local accounts of services that are not local ad hoc: the send path gives their messages no
  // local destination, yet the paired device is the only place they go.
  std::vector<std::string> undirectedLocalIDs;
  std::optional<std::string> device;
  if (controller) {
    std::vector<int64_t> types = localOnly ? std::vector<int64_t>{2} : std::vector<int64_t>{1, 0};
    for (int64_t type : types) {
      for (const std::shared_ptr<HVXDAccount>& account : controller->accountsWithType(type)) {
        if (!account || account->uniqueID().empty()) continue;
        accountIDs.push_back(account->uniqueID());
        const std::shared_ptr<HVXDService> service = account->service();
        if (localOnly && service && !isLocalAdHocServiceType(service->adHocServiceType())) {
          undirectedLocalIDs.push_back(account->uniqueID());
        }
      }
    }
  }
  if (localOnly) device = pairedDeviceUniqueID();
  resendUrgentPass(accountIDs, device);
  // The second read finds the messages stored without a destination. It is skipped when no device
  // is paired, because the first read then already ran without a device over all local accounts,
  // these included.
  if (localOnly && device) resendUrgentPass(undirectedLocalIDs, std::nullopt);
  QLLog(kDaemonLog, "Finished processing stored outgoing messages");
}

// Reads, sends and, after a full batch, calls itself again. Each message read ends in one of three
// ways: deleted for lack of an account or topic, left unsent until its account registers, or
// marked as sent and handed on.
void StoredOutgoingProcessing::resendUrgentPass(const std::vector<std::string>& accountIDs,
                                                const std::optional<std::string>& device) {
  if (accountIDs.empty()) return;
  // Read store by store, so that each message handed on is marked as being sent in its own
  // store: a further pass then reads the ones after it, never it again.
  std::shared_ptr<::HVXDMessageStoreMap> map = ::HVXDMessageStoreMap::sharedInstance();
  std::vector<std::pair<HVXDMessageStore::Ref, HVXDOutgoingMessage::Ref>> batch;
  for (const HVXDMessageStore::Ref& store : map ? map->messageStores() : std::vector<HVXDMessageStore::Ref>()) {
    // The limit covers all stores together: with a limit of 100, a first store that gives 70
    // leaves 30 for the second, and if those are found the remaining stores wait for the next
    // pass.
    const int64_t remaining = passLimit_ - static_cast<int64_t>(batch.size());
    if (remaining < 1) break;
    std::optional<Messages> read = store->allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(
        accountIDs, kUrgentPriority, device, remaining);
    if (read) {
      withPayloads(*store, accountIDs, device, remaining, *read);
      for (const HVXDOutgoingMessage::Ref& message : *read) batch.emplace_back(store, message);
    }
  }
  QLLog(kDaemonLog, "Processing stored %lu outgoing urgent priority messages", static_cast<uint64_t>(batch.size()));

  std::vector<std::shared_ptr<HVXDAccount>> waiting;
  size_t handedOn = 0;
  for (const auto& entry : batch) {
    const HVXDMessageStore::Ref store = entry.first;
    const HVXDOutgoingMessage::Ref message = entry.second;
    if (!message) continue;
    const std::string guid = message->guid().value_or(std::string());
    const std::optional<std::string> alternateGUID = message->alternateGUID();
    std::shared_ptr<HVXDAccount> account = accountWithUniqueID(message->accountGUID());
    if (!account) {
      QLWarn(kDaemonLog, "Found stored outgoing message from account with guid %@ which no longer exists.",
             message->accountGUID());
    }
    // The topic is settled before the send and copied into the completion, so the final update can
    // still be addressed if the service has gone by then.
    const std::optional<std::string> topic = account ? nonEmptyTopic(account->service()) : std::nullopt;
    if (!topic) {
      QLWarn(kDaemonLog, "Old outgoing message %@ has no relevant account, cleaning up.", guid);
      store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
      continue;
    }
    if (awaitsRegistration(*account)) {
      // Sent now, it would fail at once (no registration to send from) and be deleted.
      QLLog(kDaemonLog, "Stored outgoing urgent message %@ waits for account %@ to be registered (status %d)", guid,
            account->uniqueID(), account->registrationStatus());
      // An account is added once for each of its waiting messages; resendOnceRegistered ignores
      // the repeats.
      waiting.push_back(account);
      continue;
    }
    ++handedOn;
    // Must come before the send, whose completion deletes the message. If the process ends before
    // that completion, the mark is left behind, and the start-up replay clears such marks before
    // it reads unsent messages.
    store->markOutgoingMessageWithGUIDAsSent(guid, true);
    auto parameters = std::make_shared<HVXSendParameters>(message->copySendParameters());
    if (std::optional<hvx::Data> data = parameters->data()) {
      hvx::logDebug(kDaemonLog,
                    "account %@ _processStoredOutgoingUrgentMessagesProcessLocalAccounts for with data size: %d to: %@ "
                    "identifier: %@ guid: %@",
                    account->uniqueID(), static_cast<int64_t>(data->size()), parameters->destinations(),
                    parameters->identifier(), guid);
    } else {
      hvx::logDebug(kDaemonLog,
                    "account %@ _processStoredOutgoingUrgentMessagesProcessLocalAccounts for message: %@ to: %@ "
                    "identifier: %@ guid: %@",
                    account->uniqueID(), parameters->message() ? "<message>" : "<none>", parameters->destinations(),
                    parameters->identifier(), guid);
    }
    // Held weakly so that a pending send does not keep the service alive. If it has gone, its wish
    // to fail silently cannot be asked and the update is broadcast.
    std::weak_ptr<HVXDService> weakService = account->service();
    account->sendMessageWithSendParametersWillSendBlockCompletionBlock(
        parameters, nullptr,
        [parameters, store, guid, alternateGUID, topic = *topic, weakService](
            int64_t responseCode, const std::optional<HVXError>& error, bool lastCall) {
          // A send may report more than once. Only the last call may tell the clients and delete;
          // acting on an earlier one would remove the message while its send is still under way.
          if (!lastCall) return;
          std::shared_ptr<HVXDService> service = weakService.lock();
          // Only the update is held back here. The message is still deleted below, as it is after
          // any other last call, whether the send succeeded or failed.
          if (error && error->code() == kDestinationDeviceNotActive && service &&
              service->shouldSilentlyFailMessagesOnSwitch()) {
            QLLog(kDaemonLog, "Silently failing %@ messages due to watch switch", service->identifier());
          } else {
            broadcastUpdate({.topic = topic,
                             .identifier = parameters->identifier(),
                             .alternateCallbackID = parameters->alternateCallbackID(),
                             .account = parameters->mainAccountUUID(),
                             .responseCode = responseCode,
                             .error = error,
                             .context = updateContext(topic, parameters->localDestinationDeviceUUID())},
                            nullptr);
          }
          QLLog(kDaemonLog, "Deleting sent outgoing urgent message with guid %@? %@", guid, "YES");
          // Deletes from the store the message was read from, which the completion holds along
          // with both GUIDs.
          store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
        });
  }
  // Done after the whole batch, so no account setup starts while messages are still being handed
  // on.
  for (const std::shared_ptr<HVXDAccount>& account : waiting) resendOnceRegistered(account, device);
  // A full pass that handed nothing on would only read the same waiting messages again.
  if (static_cast<int64_t>(batch.size()) >= passLimit_ && handedOn > 0) resendUrgentPass(accountIDs, device);
}

void StoredOutgoingProcessing::resendOnceRegistered(const std::shared_ptr<HVXDAccount>& account,
                                                    const std::optional<std::string>& device) {
  const std::string uniqueID = account->uniqueID();
  // The insert is both the test and the claim: a second request for an account whose setup is
  // pending finds its ID present and returns, so setup is not started twice.
  if (!waitingForRegistration_.insert(uniqueID).second) return;
  std::weak_ptr<StoredOutgoingProcessing> weakSelf = weak_from_this();
  // The completion comes once the status is registered or failed; the resend runs after the
  // status change that called it has finished.
  account->setupAccountWithCompletionBlock([weakSelf, uniqueID, device](const std::shared_ptr<HVXDAccount>&) {
    handOffPostToMain([weakSelf, uniqueID, device] {
      std::shared_ptr<StoredOutgoingProcessing> self = weakSelf.lock();
      if (!self) return;
      // Removed before the resend, so that an account found registering once more can be entered
      // again; while its ID is still in the set, resendOnceRegistered would return without
      // arranging anything.
      self->waitingForRegistration_.erase(uniqueID);
      QLLog(kDaemonLog, "Account %@ is done registering, resending its stored outgoing urgent messages", uniqueID);
      // Reads the stores afresh for this account alone, so messages stored during the wait are
      // included. After a failed registration they are handed on as well, and the completion then
      // reports the outcome and deletes them.
      self->resendUrgentPass({uniqueID}, device);
    });
  });
}

// ---- room for urgent local messages and the start-up replay ----

void StoredOutgoingProcessing::_handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
    const std::optional<std::vector<uint32_t>>& dataProtectionClasses,
    const std::optional<std::vector<int64_t>>& messageTypes) {
  LocalDelivery::_handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
      dataProtectionClasses, messageTypes);
}

void StoredOutgoingProcessing::_processStoredMessagesIncludingClassD(bool includingClassD) {
  // The order matters. Postponed deletes run first, so a message meant to be gone is not sent
  // again, and old sent marks are cleared before the two urgent resends, which read only unsent
  // messages.
  assertMain();
  ::HVXDMessageStore::deletePostponedMessages();
  if (steps_.processStoredIncomingMessages) steps_.processStoredIncomingMessages();
  ::HVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(includingClassD);
  _processStoredOutgoingUrgentMessagesProcessLocalAccounts(false);
  // The paired device's urgent messages from Local accounts: the room step below takes only
  // those of local ad-hoc services, so a message of any other service a killed daemon left
  // unsent would otherwise stay stored for ever, its client never told.
  _processStoredOutgoingUrgentMessagesProcessLocalAccounts(true);
  _handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(std::nullopt,
                                                                                               std::nullopt);
  // The supplied steps are optional, and one that was not given is skipped. These two come last,
  // once the stored messages have been handed on.
  if (steps_.updateNonUrgentInternetSendTimer) steps_.updateNonUrgentInternetSendTimer();
  if (steps_.resourceAvailabilityChanged) steps_.resourceAvailabilityChanged();
}

}  // namespace hvx::store
