#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/connection/HVXLocalDeliveryQueue.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXUTunPeerServiceMap.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::tunneldelivery {

// The greeting version each side writes first on a new socket.
inline constexpr uint32_t kHVXUTunConnectionHandshakeVersion = 4;
// Seconds between two opens after a failed one.
inline constexpr double kHVXUTunConnectionReopenDelay = 0.5;
// A cloud connection counts as empty only this long after its last socket activity.
inline constexpr double kHVXUTunConnectionCloudIdleSeconds = 10.0;
// Bits of the flag word the other side's open-socket answer carries.
enum HVXUTunConnectionFlag : uint64_t {
  kHVXUTunConnectionFlagNewServiceSupported = 1u << 0,
  kHVXUTunConnectionFlagSharedOTRSession = 1u << 1,  // default paired device only
  kHVXUTunConnectionFlagResumeResourceTransfers = 1u << 2,
  kHVXUTunConnectionFlagDynamicServices = 1u << 3,
  kHVXUTunConnectionFlagDynamicServicesOptimization = 1u << 4,
  kHVXUTunConnectionFlagNamedOTRSessionToken = 1u << 6,  // default paired device only
};

// One message channel to a paired or nearby device at one priority, local or through the
// cloud: opens its stream socket through the tunnel controller, runs a socket-pair connection
// over it and greets the other side first. Every entry point runs on the daemon queue of its
// priority and asserts it; the room and drained reports go to the main queue.
class HVXUTunConnection final : public ::HVXUTunConnection,
                                public HVXSocketPairConnectionDelegate,
                                public std::enable_shared_from_this<HVXUTunConnection> {
 public:
  // Disabled, with an empty queue, taking the peer as awake. Any queue.
  static std::shared_ptr<HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID,
      const std::string& uniqueID, std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap,
      std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap, bool isCloudEnabled);
  ~HVXUTunConnection() override;

  // ---- ::HVXUTunConnection ----
  void setSupportsLegacyOTRSessionToken(bool supports) override;
  void setMaxQueueSize(uint64_t bytes) override;
  void setSupportedMessageTypes(std::vector<int64_t> types) override;
  std::vector<int64_t> supportedMessageTypes() const override;
  void setDelegate(std::weak_ptr<HVXUTunConnectionDelegate> delegate) override;
  void setEnabled(bool enabled) override;
  void setCbuuid(const std::optional<std::string>& cbuuid) override;  // the device's new Bluetooth UUID
  void setIsAlwaysConnected(bool alwaysConnected) override;
  bool isCloudEnabled() const override { return isCloudEnabled_; }
  bool isConnected() const override;
  bool isEmpty() const override;
  bool hasSpaceForMessagesWithDataProtectionClass(uint32_t dataProtectionClass) const override;
  void sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) override;
  void sendAckForMessageWithSequenceNumber(uint32_t sequenceNumber) override;
  void cancelMessageID(const std::string& messageUUID) override;
  void flushAllMessagesForReason(int64_t reason) override;
  void dropDisallowedMessages() override;
  void trafficClassesChanged() override;
  void clearStats() override;
  void setEnableOTR(bool enable) override;
  void setIsPeerAwake(bool awake) override;
  void forceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                  OTRNegotiationCompletion completion) override;
  void admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed) override;
  hvx::ValueDictionary queueStatistics() const override;
  hvx::ValueDictionary sendingMessageStatistics() const override;
  hvx::ValueDictionary cumulativeOutgoingStatistics() const override;
  hvx::ValueDictionary cumulativeIncomingStatistics() const override;

  // ---- state the other parts of the connection read ----
  const std::string& identifier() const { return identifier_; }
  const std::string& otrTokenIdentifier() const { return otrTokenIdentifier_; }
  int64_t priority() const { return priority_; }
  bool isEnabled() const { return enabled_; }
  bool isPeerAwake() const { return isPeerAwake_; }
  bool needsHandshake() const { return needsHandshake_; }
  bool useSharedOTRSession() const { return useSharedOTRSession_; }
  bool useNamedOTRSessionToken() const { return useNamedOTRSessionToken_; }
  bool resumeResourceTransfers() const { return resumeResourceTransfers_; }
  bool newServiceSupported() const { return newServiceSupported_; }
  bool supportDynamicServices() const { return supportDynamicServices_; }
  bool supportDynamicServicesOptimization() const { return supportDynamicServicesOptimization_; }
  uint16_t serviceMinCompatibilityVersion() const { return serviceMinCompatibilityVersion_; }
  const HVXUTunInstanceID& remoteInstanceID() const { return remoteInstanceID_; }
  const std::optional<std::string>& cbuuid() const { return cbuuid_; }
  HVXLocalDeliveryQueue& deliveryQueue() { return deliveryQueue_; }
  const std::shared_ptr<HVXSocketPairConnection>& socketConnection() const { return socketConnection_; }
  std::map<std::string, uint64_t>& incomingServiceMapUpdateCounter() { return incomingServiceMapUpdateCounter_; }
  std::map<std::string, HVXError>& tokenToOTRError() { return tokenToOTRError_; }

  bool _isNearloPeer() const { return cbuuid_.has_value(); }
  bool _isFluxarConnection() const;
  hvx::ValueDictionary _nonThreadSafeSocketOptions() const;
  void _startConnection();
  void _startConnectionForVelithPeer();
  void _nonThreadSafeStopConnection();
  void _connectivityChanged();
  void _handleBecomingEmptyForDataProtectionClass(uint32_t dataProtectionClass);
  void _handleBecomingEmpty();
  void _handleBecomingEmptyOfCloudMessages();

  // The OTR hooks of the socket-pair connection; the message path fills them in. Today: none.
  std::optional<hvx::Data> _encryptDataWithOTRToken(const hvx::Data& data, const std::string& token);
  std::optional<hvx::Data> _decryptOTREncrtypedMessage(const std::shared_ptr<HVXSocketPairMessage>& message);
  // Messages held for a protected class may be read now; the message path handles them.
  void classStorageBecameAvailable();

 private:
  HVXUTunConnection(const std::string& identifier, int64_t priority, const std::optional<std::string>& btUUID,
                    const std::string& uniqueID, std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap,
                    std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap, bool isCloudEnabled);
  platform::Queue priorityQueue() const;
  void assertPriorityQueue(const char* caller = __builtin_FUNCTION()) const;
  void openSocketCompleted(const std::optional<std::string>& controlChannelVersion, uint64_t flags,
                           const std::optional<HVXUTunController::UUIDBytes>& instanceID,
                           uint16_t serviceMinCompatibilityVersion, int socket, const std::optional<HVXError>& error);
  void applyFlagWord(uint64_t flags, uint16_t serviceMinCompatibilityVersion);
  void postToDelegateOnMain(std::function<void(HVXUTunConnectionDelegate&, const std::shared_ptr<::HVXUTunConnection>&)> call);

  const std::string identifier_;
  const std::string otrTokenIdentifier_;
  const int64_t priority_;
  const bool isCloudEnabled_;
  std::optional<std::string> cbuuid_;
  const std::string uniqueID_;
  std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap_;
  std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap_;
  std::weak_ptr<HVXUTunConnectionDelegate> delegate_;
  HVXLocalDeliveryQueue deliveryQueue_;
  std::vector<std::shared_ptr<HVXSocketPairMessage>> sendingMessages_;
  std::shared_ptr<HVXSocketPairConnection> socketConnection_;
  std::map<std::string, uint64_t> incomingServiceMapUpdateCounter_;
  std::map<std::string, HVXError> tokenToOTRError_;
  std::vector<int64_t> supportedMessageTypes_;
  HVXUTunInstanceID remoteInstanceID_{};
  platform::NotificationObserverToken classStorageObserver_;
  uint64_t maxQueueSize_ = 0;
  // Numbers each open; only the answer to the latest open still under way is used.
  uint64_t openGeneration_ = 0;
  uint16_t serviceMinCompatibilityVersion_ = 0;
  bool openSocketCalled_ = false;
  bool connectionSuspended_ = false;
  bool isPeerAwake_ = true;
  bool enabled_ = false;
  bool needsHandshake_ = false;
  bool isAlwaysConnected_ = false;
  bool resumeResourceTransfers_ = false;
  bool enableOTR_ = false;
  bool useSharedOTRSession_ = true;
  bool useNamedOTRSessionToken_ = true;
  bool supportsLegacyOTRSessionToken_ = false;
  bool newServiceSupported_ = false;
  bool supportDynamicServices_ = false;
  bool supportDynamicServicesOptimization_ = false;
};

}  // namespace hvx::tunneldelivery
