#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"

namespace hvx::tunneldelivery {

// Stands in for a message connection until the real one is installed: it keeps its settings,
// never connects, holds no message and completes every message it is given once, on the main
// queue, with response code 1. A forced OTR negotiation completes at once with no token.
class InertUTunConnection final : public ::HVXUTunConnection {
 public:
  explicit InertUTunConnection(bool isCloudEnabled) : isCloudEnabled_(isCloudEnabled) {}

  void setSupportsLegacyOTRSessionToken(bool) override {}
  void setMaxQueueSize(uint64_t) override {}
  void setSupportedMessageTypes(std::vector<int64_t> types) override { types_ = std::move(types); }
  std::vector<int64_t> supportedMessageTypes() const override { return types_; }
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate>) override {}
  void setEnabled(bool) override {}
  void setCbuuid(const std::optional<std::string>&) override {}
  void setIsAlwaysConnected(bool) override {}
  bool isCloudEnabled() const override { return isCloudEnabled_; }
  bool isConnected() const override { return false; }
  bool isEmpty() const override { return true; }
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t) const override { return true; }
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) override;
  void sendAckForMessageWithSequenceNumber(uint32_t) override {}
  void cancelMessageID(const std::string&) override {}
  void flushAllMessagesForReason(int64_t) override {}
  void dropDisallowedMessages() override {}
  void trafficClassesChanged() override {}
  void clearStats() override {}
  void setEnableOTR(bool) override {}
  bool isEncryptedConnection() const override { return false; }
  void setIsPeerAwake(bool) override {}
  void forceOTRNegotiationPriorityCompletionBlock(const std::string&, int64_t,
                                                  OTRNegotiationCompletion completion) override {
    if (completion) completion(std::nullopt, 0, std::nullopt);
  }
  void admissionPolicyChangedForTopicAllowed(const std::string&, bool) override {}
  hvx::ValueDictionary queueStatistics() const override { return {}; }
  hvx::ValueDictionary sendingMessageStatistics() const override { return {}; }
  hvx::ValueDictionary cumulativeOutgoingStatistics() const override { return {}; }
  hvx::ValueDictionary cumulativeIncomingStatistics() const override { return {}; }

 private:
  const bool isCloudEnabled_;
  std::vector<int64_t> types_;
};

// The factory halvixd installs until the real message connection lands.
class InertUTunConnectionFactory final : public ::HVXUTunConnectionFactory {
 public:
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string&, int64_t, const std::optional<std::string>&, const std::string&,
      const std::shared_ptr<HVXUTunPeerServiceMap>&, const std::shared_ptr<HVXUTunPeerServiceMap>&,
      bool isCloudEnabled) override {
    return std::make_shared<InertUTunConnection>(isCloudEnabled);
  }
};

}  // namespace hvx::tunneldelivery
