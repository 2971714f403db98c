#include "HVXAgent/store/cleanup/OutgoingMessageCleanup.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "platform/error/HVXError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/serverbag/HVXServerBag.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("OutgoingCleanup");
constexpr int64_t kSyncPriority = 100;
constexpr const char* kMaxDatabaseSizeKey = "max-hvx-database-size";
constexpr int64_t kMostDatabaseSizeMB = 4096;
constexpr const char* kPendingMessageTimeoutKey = "pendingMessageTimeout";

using Messages = std::vector<HVXDOutgoingMessage::Ref>;

std::shared_ptr<::HVXDaemonPriorityQueueController> queues() {
  return ::HVXDaemonPriorityQueueController::sharedInstance();
}

// Without a queue controller the task is dropped, not run inline, so a task that does run was
// handed over by the controller. The main-queue helper below behaves the same way.
void onSyncQueue(platform::Task task) {
  if (auto controller = queues()) controller->performBlockSyncPriority(std::move(task));
}

void onMainQueue(platform::Task task) {
  if (auto controller = queues()) controller->performBlockMainQueue(std::move(task));
}

void assertSyncQueue() {
  if (auto controller = queues()) controller->assertRunningWithPriority(kSyncPriority);
}

void assertMainQueue() {
  if (auto controller = queues()) controller->assertRunningOnMain();
}

// The push topic of the account's service; none when the account or its service is gone.
std::optional<std::string> topicOfAccount(const std::shared_ptr<HVXDAccountController>& accounts,
                                          const std::optional<std::string>& accountGUID) {
  if (!accounts || !accountGUID) return std::nullopt;
  std::shared_ptr<HVXDAccount> account = accounts->accountWithUniqueID(*accountGUID);
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  if (!service) return std::nullopt;
  return service->pushTopic();
}

std::optional<std::string> pairedDeviceUniqueID() {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  return pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
}

// The account that a message's updates are reported under.
std::optional<std::string> mainAccountOf(const HVXDOutgoingMessage& message) {
  // A message without a main account of its own falls back to the account it is sent from, and the
  // two topics looked up for it are then the same.
  std::optional<std::string> main = message.mainAccountGuid();
  return main ? main : message.accountGUID();
}

// Sends the failure of one message to the clients the broadcast reached.
void reportFailure(const ::HVXDaemon::EventProxy& proxy, const std::optional<std::string>& guid,
                   const std::optional<std::string>& alternateGUID, const std::optional<std::string>& mainAccount,
                   int64_t responseCode, const hvx::ValueDictionary& context) {
  if (!proxy) return;
  QLLog(kTransportLog, "Broadcasting failure of outgoing message %@ that never got processed through the database", guid);
  // The code travels twice, as the response code and inside the error, so both views of the
  // failure agree.
  const HVXError error(std::string(HVXSendErrorDomain), responseCode);
  proxy->messageIdentifierAlternateCallbackIDForAccountUpdatedWithResponseCodeErrorLastCallContext(
      guid, alternateGUID, mainAccount, error.code(), error, true, context);
}

}  // namespace

void installOutgoingDatabaseCleanupFactory() {
  Instances::setFactory<OutgoingDatabaseCleanup>(
      []() -> std::shared_ptr<OutgoingDatabaseCleanup> { return OutgoingMessageCleanup::create(); });
}

// The constructor is private, so std::make_shared cannot reach it. The object has to be owned by a
// shared_ptr, because the passes use weak_from_this() and give up when that pointer cannot be
// locked.
std::shared_ptr<OutgoingMessageCleanup> OutgoingMessageCleanup::create() {
  return std::shared_ptr<OutgoingMessageCleanup>(new OutgoingMessageCleanup());
}

// The first pass continues through the main queue, so its unusable-account and size-limit parts
// should not be assumed finished when this returns. Messages that more than one pass selects are
// sorted out later, through failing_.
void OutgoingMessageCleanup::run() {
  assertSyncQueue();
  _cleanupOutgoingMessages();
  _cleanupOutgoingVKMMessages();
  _cleanupOutgoingExpiredMessages();
}

uint64_t OutgoingMessageCleanup::_maxOutgoingDatabasesSizeInMB() {
  assertMainQueue();
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  std::optional<hvx::Value> value = bag ? bag->objectForKey(kMaxDatabaseSizeKey) : std::nullopt;
  std::optional<int64_t> megabytes;
  if (value && value->kind() != hvx::Value::Kind::Bool) megabytes = value->as<int64_t>();
  // Past kMostDatabaseSizeMB the limit would never trim: it counts as missing.
  if (!megabytes || *megabytes > kMostDatabaseSizeMB) return 50;
  if (*megabytes < 31) return 30;
  return static_cast<uint64_t>(*megabytes);
}

void OutgoingMessageCleanup::_cleanupOutgoingMessages() {
  assertSyncQueue();
  QLLog(kTransportLog, "Beginning cleanup of outgoing message database");

  // The limit bounds the work of one run; expired messages beyond it stay stored for a later run
  // to select.
  Messages expired = ::HVXDMessageStore::AllStores::allExpiredOutgoingMessages(kMessagesPerPass);
  if (!expired.empty()) _failSavedMessagesCleanlyWithResponseCode(expired, 12);

  std::vector<std::string> accountGUIDs =
      ::HVXDMessageStore::AllStores::uniqueAccountGUIDsForUnsentOutgoingMessages(kAccountsExamined);
  std::weak_ptr<OutgoingMessageCleanup> weakSelf = weak_from_this();
  // Account state and the server bag are read on the main queue, and the results are carried back
  // as plain values. The weak pointer lets the round trip end quietly if the object has gone in
  // the meantime.
  onMainQueue([weakSelf, accountGUIDs = std::move(accountGUIDs)] {
    const uint64_t limitMB = _maxOutgoingDatabasesSizeInMB();
    std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
    std::vector<std::string> unusable;
    std::set<std::string> seen;
    for (const std::string& guid : accountGUIDs) {
      if (!seen.insert(guid).second) continue;  // an account with messages in two classes
      // An account that can no longer be found counts as unusable, just like one that exists but
      // cannot send.
      std::shared_ptr<HVXDAccount> account = accounts ? accounts->accountWithUniqueID(guid) : nullptr;
      if (!account || !account->isUsableForSending()) unusable.push_back(guid);
    }
    const std::optional<std::string> pairedDevice = pairedDeviceUniqueID();
    onSyncQueue([weakSelf, unusable = std::move(unusable), limitMB, pairedDevice] {
      if (std::shared_ptr<OutgoingMessageCleanup> self = weakSelf.lock()) {
        self->failUnusableAndOversized(unusable, limitMB, pairedDevice);
      }
    });
  });
}

// Works from what the main queue found a moment earlier. A message picked for its unusable account
// may be picked again by the size limit; its GUID is already held by then, so it keeps code 9 and
// is not failed again with 19.
void OutgoingMessageCleanup::failUnusableAndOversized(const std::vector<std::string>& unusableAccounts,
                                                      uint64_t limitMB,
                                                      const std::optional<std::string>& pairedDeviceID) {
  assertSyncQueue();
  if (!unusableAccounts.empty()) {
    Messages unusable = ::HVXDMessageStore::AllStores::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
        unusableAccounts, pairedDeviceID, kMessagesPerPass);
    if (!unusable.empty()) _failSavedMessagesCleanlyWithResponseCode(unusable, 9);
  }

  if (::HVXDMessageStore::databaseSizeBiggerThanThreshold(static_cast<int64_t>(limitMB))) {
    // One run empties at most one account, the one with the largest payload. If the store is still
    // too big afterwards, the next run chooses again from what is left.
    std::optional<std::string> largest = ::HVXDMessageStore::AllStores::largestPayloadSizeAccountUUID();
    if (largest) {
      std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
      std::shared_ptr<HVXDService> service = accounts ? accounts->threadSafeServiceWithAccountUniqueID(largest) : nullptr;
      // The paired device's ID is passed on just for a service whose ad hoc type is 2; for other
      // services, or when the service is not found, the query gets no device.
      const std::optional<std::string> device =
          service && service->adHocServiceType() == 2 ? pairedDeviceID : std::nullopt;
      Messages oversized =
          ::HVXDMessageStore::AllStores::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(largest, device);
      QLLog(kTransportLog, "HVX outgoing DB past threshold size %d MB, largest payload size account UUID: %@",
            static_cast<int64_t>(limitMB), largest);
      if (!oversized.empty()) _failSavedMessagesCleanlyWithResponseCode(oversized, 19);
    }
  }
  QLLog(kTransportLog, "Ending cleanup of outgoing message database");
}

// Code 24 matters further on: finishFailing may suppress the report for it, depending on the
// service, while the message is deleted either way.
void OutgoingMessageCleanup::_cleanupOutgoingVKMMessages() {
  assertSyncQueue();
  QLLog(kTransportLog, "Beginning cleanup of outgoing message database for swapleted messages");
  Messages pending = ::HVXDMessageStore::AllStores::allOutgoingMessagesPendingDeleteWithLimit(kMessagesPerPass);
  if (!pending.empty()) _failSavedMessagesCleanlyWithResponseCode(pending, 24);
  QLLog(kTransportLog, "Ending cleanup of outgoing message database for swapleted messages");
}

void OutgoingMessageCleanup::_cleanupOutgoingExpiredMessages() {
  assertSyncQueue();
  QLLog(kTransportLog, "Beginning cleanup of outgoing message database for messages older than 2 days past enqueue date");
  int64_t timeout = QLGetCachedDomainIntForKey(platform::kDaemonPreferencesDomain, kPendingMessageTimeoutKey);
  // Zero and negative preferences fall back to the default. With a clock reading of 1000000 and a
  // preference of 0, the cutoff is 1000000 - 172800 = 827200, and the query looks for enqueue
  // dates older than that.
  if (timeout < 1) timeout = kDefaultPendingMessageTimeout;
  const double cutoff = platform::Clock::now() - static_cast<double>(timeout);
  QLLog(kTransportLog, "Using Time Interval %f", cutoff);
  Messages old = ::HVXDMessageStore::AllStores::outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
      static_cast<int64_t>(cutoff), pairedDeviceUniqueID(), kMessagesPerPass);
  if (!old.empty()) _failSavedMessagesCleanlyWithResponseCode(old, 25);
  QLLog(kTransportLog, "Ending cleanup of outgoing message database for older than 2 days past enqueue date");
}

// Claims the messages before any queue hop, so the first pass to select a message decides its
// response code. If the expired pass selects A and B with 12 and a later pass selects B and C with
// 24, that later call goes on with C alone.
void OutgoingMessageCleanup::_failSavedMessagesCleanlyWithResponseCode(const Messages& messages,
                                                                       int64_t responseCode) {
  Messages toFail;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const HVXDOutgoingMessage::Ref& message : messages) {
      if (!message) continue;
      const std::optional<std::string> guid = message->guid();
      // insert reports false for a GUID that is already held. A message without a GUID cannot be
      // tracked here and goes through each time.
      if (guid && !failing_.insert(*guid).second) continue;  // already being failed by another pass
      toFail.push_back(message);
    }
  }
  if (toFail.empty()) return;
  std::weak_ptr<OutgoingMessageCleanup> weakSelf = weak_from_this();
  // The whole batch shares one main-queue task, in which each message then gets a sync-queue task
  // of its own. The lock has been released by now, so it is not held across the hop.
  onMainQueue([weakSelf, toFail = std::move(toFail), responseCode] {
    std::shared_ptr<OutgoingMessageCleanup> self = weakSelf.lock();
    if (!self) return;
    for (const HVXDOutgoingMessage::Ref& message : toFail) self->_failSavedMessageCleanlyWithResponseCode(message, responseCode);
  });
}

// The topics are resolved here and passed on by value, so finishFailing does not have to go back
// to the account objects.
void OutgoingMessageCleanup::_failSavedMessageCleanlyWithResponseCode(const HVXDOutgoingMessage::Ref& message,
                                                                      int64_t responseCode) {
  assertMainQueue();
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  std::optional<std::string> topic = topicOfAccount(accounts, message->accountGUID());
  std::optional<std::string> mainTopic = topicOfAccount(accounts, mainAccountOf(*message));
  std::weak_ptr<OutgoingMessageCleanup> weakSelf = weak_from_this();
  onSyncQueue([weakSelf, message, responseCode, topic = std::move(topic), mainTopic = std::move(mainTopic)] {
    if (std::shared_ptr<OutgoingMessageCleanup> self = weakSelf.lock()) {
      self->finishFailing(message, responseCode, topic, mainTopic);
    }
  });
}

// The order is report, delete, release. The report is handed to the main queue with copies of all
// it needs, so it does not depend on the stored message still being there when it is sent.
void OutgoingMessageCleanup::finishFailing(const HVXDOutgoingMessage::Ref& message, int64_t responseCode,
                                           const std::optional<std::string>& topic,
                                           const std::optional<std::string>& mainTopic) {
  assertSyncQueue();
  const std::optional<std::string> guid = message->guid();
  const std::optional<std::string> alternateGUID = message->alternateGUID();

  if (!topic || !mainTopic) {
    // Nobody is left to tell, but kept it would be selected again at every run.
    QLLog(kTransportLog, "Deleting outgoing message %@ without a report: its account or service is gone", guid);
  } else {
    std::shared_ptr<::HVXDServiceController> catalogue = ::HVXDServiceController::sharedInstance();
    std::shared_ptr<HVXDService> service = catalogue ? catalogue->serviceWithPushTopic(*topic) : nullptr;
    // Silence needs both the switch code and the service's consent: a message failed with 12 on
    // the same service is still reported, unless it is a local proxy.
    if (responseCode == 24 && service && service->shouldSilentlyFailMessagesOnSwitch()) {
      QLLog(kTransportLog, "Service %@ silently fails its messages on a switch of the paired device", service->identifier());
    } else if (message->command() == kCommandLocalProxy) {
      QLLog(kTransportLog, "Silently failing message with guid %@ due to it being a proxy ", guid);
    } else {
      hvx::ValueDictionary context;
      // The context names the topic of the sending account, while the broadcast itself is
      // addressed by the main account's topic. The two differ when the main account belongs to
      // another service.
      context.set(std::string(HVXMessageContextServiceIdentifierKey), hvx::Value(*topic));
      if (std::optional<std::string> device = message->localDestinationDeviceUUID()) {
        context.set(std::string(HVXMessageContextOriginalDestinationDeviceKey), hvx::Value(*device));
      }
      const std::optional<std::string> mainAccount = mainAccountOf(*message);
      const std::optional<std::string> broadcastTopic = mainTopic;
      // The broadcast queues keep broadcasts without a priority on the main queue.
      onMainQueue([guid, alternateGUID, mainAccount, responseCode, context = std::move(context), broadcastTopic] {
        std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
        if (!daemon) return;
        // The inner block captures its values again because the daemon may call it after the
        // surrounding task has ended.
        daemon->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
            [guid, alternateGUID, mainAccount, responseCode, context](const ::HVXDaemon::EventProxy& proxy) {
              reportFailure(proxy, guid, alternateGUID, mainAccount, responseCode, context);
            },
            broadcastTopic, std::string(kHVXMessagingEntitlement), std::nullopt,
            kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, std::make_shared<QLMessageContext>());
      });
    }
  }

  // Reached from every branch above, reported or silent, so the message is not selected again by
  // the next run.
  if (guid) ::HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUID(*guid, alternateGUID);
  // The GUID is released after the delete has been issued. Released earlier, a message still in
  // the store could be claimed and reported a second time. The lock is taken this late so that it
  // is not held during the store call.
  std::lock_guard<std::mutex> lock(mutex_);
  if (guid) failing_.erase(*guid);
}

}  // namespace hvx::store
