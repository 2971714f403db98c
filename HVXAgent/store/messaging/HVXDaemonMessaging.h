#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/store/draining/OfflineStorageDraining.h"
#include "HVXAgent/store/incoming/IncomingRemoteMessages.h"
#include "HVXAgent/store/incoming/StoredCopyOffers.h"
#include "HVXAgent/store/paired/IncomingLocalMessages.h"
#include "HVXAgent/store/replay/StoredIncomingReplay.h"
#include "HVXAgent/store/replay/StoredOutgoingProcessing.h"
#include "HVXAgent/store/window/NonUrgentInternetSendWindow.h"
#include "platform/runtime/QLMultiQueue.h"

namespace hvx::store {

// The daemon's messaging side: the message-pipeline operations of the daemon object, each
// forwarded to the object that does its work: the non-urgent window, the receive paths of the
// server's and of the paired device's messages, the drain of the server's offline storage, and
// the stored-message processing (the replay of stored incoming messages and the bulk operations
// over the stored outgoing ones); the clean-up goes to the installed OutgoingDatabaseCleanup (on
// the sync queue) and the resource reports to the installed resource availability. Main queue
// unless a method says otherwise.
class HVXDaemonMessaging final : public hvx::core::DaemonMessagePipeline {
 public:
  static std::shared_ptr<HVXDaemonMessaging> create();

  void _cleanupOutgoingMessageDatabase() override;
  void _processStoredMessagesIncludingClassD(bool includingClassD) override;
  void _processOutgoingNonUrgentInternetMessages() override;
  void _processMessagesUponUnpairing() override;
  void _processDisallowedMessages() override;
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>& identifiers, const std::optional<std::vector<int64_t>>& priorities,
      const std::optional<std::vector<uint64_t>>& dataProtectionClasses) override;
  // The receive path of the server's messages (IncomingRemoteMessages).
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& deliveryFacts) override;
  // The paired device's messages (IncomingLocalMessages).
  void deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage& message) override;
  // The server's offline-storage notices (OfflineStorageDraining).
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::string& topic,
                                                                  const hvx::ValueDictionary& messageContext) override;
  void handlerReceivedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                              const hvx::ValueDictionary& messageContext) override;

  // A client set up for the services: the stored copies that earlier clients got and left
  // unacknowledged (StoredCopyOffers) are replayed to it. Main queue.
  void clientSetUpForServices(const std::set<std::string>& services) override;
  void servicesLeftWithoutClients(const std::set<std::string>& services) override;

  // Runs `block` after the earlier blocks of `key`, on the main queue; the next block of the key
  // starts when this one calls its done callback or after `timeoutSeconds`. Any thread.
  void _enqueueBlockWithTimeoutForKey(QLMultiQueue::Block block, double timeoutSeconds, const std::string& key);

  const std::shared_ptr<NonUrgentInternetSendWindow>& nonUrgentInternetSendWindow() const { return window_; }
  const std::shared_ptr<IncomingRemoteMessages>& incomingRemoteMessages() const { return incoming_; }
  const std::shared_ptr<IncomingLocalMessages>& incomingLocalMessages() const { return incomingLocal_; }
  const std::shared_ptr<OfflineStorageDraining>& offlineStorageDraining() const { return draining_; }
  // The replay of stored incoming messages (the end of a server-storage burst replays its own).
  const std::shared_ptr<StoredIncomingReplay>& storedIncomingReplay() const { return storedIncoming_; }
  // Unpairing, disallowed traffic classes, the urgent resend and the start-up replay.
  const std::shared_ptr<StoredOutgoingProcessing>& storedOutgoingProcessing() const { return storedOutgoing_; }
  const std::shared_ptr<StoredCopyOffers>& storedCopyOffers() const { return copyOffers_; }
  // The incoming-message multi-queue; null until the first enqueue.
  std::shared_ptr<QLMultiQueue> incomingMessageMultiQueue() const;

  explicit HVXDaemonMessaging(std::shared_ptr<NonUrgentInternetSendWindow> window);

 private:
  const std::shared_ptr<NonUrgentInternetSendWindow> window_;
  const std::shared_ptr<StoredCopyOffers> copyOffers_ = std::make_shared<StoredCopyOffers>();
  std::shared_ptr<OfflineStorageDraining> draining_;   // set in the constructor
  std::shared_ptr<IncomingRemoteMessages> incoming_;  // set in the constructor
  const std::shared_ptr<IncomingLocalMessages> incomingLocal_ = IncomingLocalMessages::create();
  std::shared_ptr<StoredIncomingReplay> storedIncoming_;        // set in the constructor
  std::shared_ptr<StoredOutgoingProcessing> storedOutgoing_;  // set in the constructor
  mutable std::mutex multiQueueMutex_;
  std::shared_ptr<QLMultiQueue> incomingMessageMultiQueue_;  // kept for the daemon's life
};

// Installs the messaging side as the daemon's message pipeline (hvx::Instances).
void installDaemonMessagingFactory();

}  // namespace hvx::store
