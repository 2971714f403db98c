#pragma once

#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/store/api/OutgoingDatabaseCleanup.h"

namespace hvx::core {

// Stands in for the message pipeline until it is built: no messages to process or send. The
// clean-up runs the installed outgoing-store clean-up, when there is one.
class InertDaemonMessagePipeline final : public DaemonMessagePipeline {
 public:
  void _cleanupOutgoingMessageDatabase() override {
    if (std::shared_ptr<hvx::store::OutgoingDatabaseCleanup> cleanup = hvx::store::OutgoingDatabaseCleanup::sharedInstance()) {
      cleanup->run();
      return;
    }
    logNotYetAvailable("HVXDaemon", "_cleanupOutgoingMessageDatabase");
  }
  void _processStoredMessagesIncludingClassD(bool) override {
    logNotYetAvailable("HVXDaemon", "_processStoredMessagesIncludingClassD");
  }
  void _processOutgoingNonUrgentInternetMessages() override {
    logNotYetAvailable("HVXDaemon", "_processOutgoingNonUrgentInternetMessages");
  }
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>&, const std::optional<std::vector<int64_t>>&,
      const std::optional<std::vector<uint64_t>>&) override {
    logNotYetAvailable("HVXDaemon", "_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses");
  }
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const hvx::ValueDictionary&, const std::string&,
                                                            const std::optional<std::string>&,
                                                            const hvx::ValueDictionary&) override {
    logNotYetAvailable("HVXDaemon", "handler:didReceiveMessage:forTopic:fromID:messageContext:");
  }
  void deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage&) override {
    logNotYetAvailable("HVXDaemon", "deliveryController:messageReceived:");
  }
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::string&,
                                                                  const hvx::ValueDictionary&) override {
    logNotYetAvailable("HVXDaemon", "handler:receivedOfflineMessagePendingForTopic:messageContext:");
  }
  void handlerReceivedNoStorageResponseForTopicMessageContext(const std::string&,
                                                              const hvx::ValueDictionary&) override {
    logNotYetAvailable("HVXDaemon", "handler:receivedNoStorageResponseForTopic:messageContext:");
  }
  void _processMessagesUponUnpairing() override { logNotYetAvailable("HVXDaemon", "_processMessagesUponUnpairing"); }
  void _processDisallowedMessages() override { logNotYetAvailable("HVXDaemon", "_processDisallowedMessages"); }
  void clientSetUpForServices(const std::set<std::string>&) override {
    logNotYetAvailable("HVXDaemon", "clientSetUpForServices");
  }
  void servicesLeftWithoutClients(const std::set<std::string>&) override {
    logNotYetAvailable("HVXDaemon", "servicesLeftWithoutClients");
  }
};

}  // namespace hvx::core
