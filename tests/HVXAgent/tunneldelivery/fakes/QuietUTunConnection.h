// A message connection that does nothing: no socket, never connected, always empty with room
// for more, and a forced OTR negotiation completes at once with no token. Tests and benchmarks
// of what sits above the connections derive from it and override only what their case looks at
// (where the sent messages go, whether it is connected).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"

namespace hvx::tunneldelivery::testing {

class QuietUTunConnection : public ::HVXUTunConnection {
 public:
  void setSupportsLegacyOTRSessionToken(bool) override {}
  void setMaxQueueSize(uint64_t) override {}
  void setSupportedMessageTypes(std::vector<int64_t>) override {}
  std::vector<int64_t> supportedMessageTypes() const override { return {}; }
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate>) override {}
  void setEnabled(bool) override {}
  void setCbuuid(const std::optional<std::string>&) override {}
  void setIsAlwaysConnected(bool) override {}
  bool isCloudEnabled() const override { return false; }
  bool isConnected() const override { return false; }
  bool isEmpty() const override { return true; }
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t) const override { return true; }
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>&) override {}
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
};

// Makes every connection of every peer as a `Connection` over one `State` the test keeps
// (a sink of the sent messages, a connected flag, ...).
template <class Connection, class State>
class SharedStateUTunConnectionFactory final : public ::HVXUTunConnectionFactory {
 public:
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string&, int64_t, const std::optional<std::string>&, const std::string&,
      const std::shared_ptr<HVXUTunPeerServiceMap>&, const std::shared_ptr<HVXUTunPeerServiceMap>&, bool) override {
    return std::make_shared<Connection>(state);
  }
  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace hvx::tunneldelivery::testing
