#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunPeer.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunPeerDelegate.h"
#include "platform/runtime/Timer.h"

class HVXLocalDeliveryMessage;
class HVXUTunPeerServiceMap;
class QLTimer;

namespace hvx::tunneldelivery {

// The domain and code a forced OTR negotiation completes with when its priority names none of
// the three queues (docs/formats.md, "Tunnel peers").
inline constexpr const char* kHVXUTunPeerErrorDomain = "HVXUTunPeerErrorDomain";
inline constexpr int64_t kHVXUTunPeerErrorInvalidPriority = 1;

// One paired or nearby device: five message connections (urgent local and cloud, default local
// and cloud, sync) sharing two service-to-stream maps, switched on and off by the delivery
// controller, by the proximity link manager's events and by 10 s idle timers, and reporting to
// its delegate. Its flags belong to the main queue; each connection is touched only on the
// queue of its priority. The main queue may wait for a priority queue, never the reverse (the
// synchronous perform asserts it runs on main).
class HVXUTunPeer final : public ::HVXUTunPeer,
                          public HVXUTunConnectionDelegate,
                          public HVXRZLinkManagerConnectivityDelegate,
                          public std::enable_shared_from_this<HVXUTunPeer> {
 public:
  // Main queue. The connections come from the installed HVXUTunConnectionFactory; none when it
  // gives none.
  static std::shared_ptr<HVXUTunPeer> initWithIdentifierBtUUIDUniqueID(const std::string& identifier,
                                                                      const std::optional<std::string>& btUUID,
                                                                      const std::string& uniqueID);
  ~HVXUTunPeer() override;

  // ---- properties ----
  std::weak_ptr<HVXUTunPeerDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<HVXUTunPeerDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::string& identifier() const { return identifier_; }
  const std::optional<std::string>& btUUID() const { return btUUID_; }
  const std::string& uniqueID() const { return uniqueID_; }
  const std::optional<std::string>& originalbtUUID() const { return originalbtUUID_; }
  void setOriginalbtUUID(std::optional<std::string> v) { originalbtUUID_ = std::move(v); }
  bool isNearby() const { return isNearby_; }
  void setIsNearby(bool v) { isNearby_ = v; }
  bool isPeerAwake() const { return isPeerAwake_; }
  bool localSetupInProgress() const { return localSetupInProgress_; }
  bool isCloudConnected() const { return isCloudConnected_; }
  void setIsCloudConnected(bool v) { isCloudConnected_ = v; }
  bool supportsCloudUrgentConnection() const { return supportsCloudUrgentConnection_; }
  void setSupportsCloudUrgentConnection(bool v) { supportsCloudUrgentConnection_ = v; }
  bool supportsCloudDefaultConnection() const { return supportsCloudDefaultConnection_; }
  void setSupportsCloudDefaultConnection(bool v) { supportsCloudDefaultConnection_ = v; }
  bool pendingCloudUrgentEnable() const { return pendingCloudUrgentEnable_; }
  void setPendingCloudUrgentEnable(bool v) { pendingCloudUrgentEnable_ = v; }
  bool pendingCloudDefaultEnable() const { return pendingCloudDefaultEnable_; }
  void setPendingCloudDefaultEnable(bool v) { pendingCloudDefaultEnable_ = v; }
  int32_t velithConnectCount() const { return velithConnectCount_; }
  void setVelithConnectCount(int32_t v) { velithConnectCount_ = v; }
  bool isPeerAlwaysConnected() const { return isPeerAlwaysConnected_; }
  bool isDefaultPairedDevice() const { return isDefaultPairedDevice_; }
  const std::shared_ptr<HVXUTunPeerServiceMap>& incomingServiceMap() const { return incomingServiceMap_; }
  const std::shared_ptr<HVXUTunPeerServiceMap>& outgoingServiceMap() const { return outgoingServiceMap_; }
  // The infrastructure Wi-Fi preference's services (none instead of empty) and generation.
  const std::optional<std::set<std::string>>& servicesPreferringInfraWiFi() const {
    return servicesPreferringInfraWiFi_;
  }
  uint32_t dispatchCounterInfraWiFi() const { return dispatchCounterInfraWiFi_; }

  // ---- queries and sending ----
  std::shared_ptr<::HVXUTunConnection> copyConnectionForPriority(int64_t priority) const override;
  std::shared_ptr<::HVXUTunConnection> copyCloudConnectionForPriority(int64_t priority) const override;
  // On the queue of the priority.
  bool hasSpaceForMessagesWithPriorityDataProtectionClassMessageType(int64_t priority, uint32_t dataProtectionClass,
                                                                     int64_t messageType) const;
  // Main queue; waits for the urgent, default and sync queues in turn.
  bool isConnected() const;
  // On the queue of the priority.
  void sendMessagePriorityMessageType(const std::shared_ptr<HVXLocalDeliveryMessage>& message, int64_t priority,
                                      int64_t messageType);

  // ---- connection control (main queue) ----
  void enableConnection();
  void enableCloudConnection();
  void disableConnectionForReason(int64_t reason);
  void disableCloudConnectionForReason(int64_t reason);
  void setBtUUID(const std::optional<std::string>& btUUID);

  // ---- preferences, OTR and admission ----
  void setLocalSetupInProgress(bool inProgress);  // main queue
  void setEnableOTR(bool enable);                 // main queue
  // Any thread. A priority other than 100, 200 or 300 completes at once with
  // kHVXUTunPeerErrorInvalidPriority.
  void forceOTRNegotiationForTopicPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                          ::HVXUTunConnection::OTRNegotiationCompletion completion);
  void setIsPeerAwake(bool awake);  // main queue
  void setPreferInfraWiFiServices(bool prefer, const std::vector<std::string>& services);  // main queue
  void setLinkPreferences(const std::optional<std::string>& service);                      // main queue
  void unpairStart();                                                                       // main queue
  void dropDisallowedMessages();                                                            // main queue
  void trafficClassesChanged();                                                             // main queue
  void clearStats();                                                                        // main queue
  void cancelMessageID(const std::optional<std::string>& messageID);                        // main queue
  void admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed);       // any thread

  // ---- statistics (main queue) ----
  hvx::ValueDictionary syncPriorityMessageStatistics() const;
  hvx::ValueDictionary defaultPriorityMessageStatistics() const;
  hvx::ValueDictionary urgentPriorityMessageStatistics() const;
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const;
  hvx::ValueDictionary defaultCloudPriorityMessageStatistics() const;
  hvx::ValueDictionary syncCloudPriorityMessageStatistics() const;
  hvx::ValueDictionary sendingMessageStatistics() const;

  // ---- HVXUTunConnectionDelegate ----
  void connectionConnectivityChanged(const std::shared_ptr<::HVXUTunConnection>& connection) override;
  void connectionProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>& connection, const HVXProtobuf& protobuf, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, bool isCompressed) override;
  void connectionDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>& connection, const hvx::Data& data, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, bool isCompressed) override;
  void connectionMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDIsCompressed(
      const std::shared_ptr<::HVXUTunConnection>& connection, const hvx::Data& message, const std::string& topic,
      int64_t command, const std::optional<std::string>& fromID, uint32_t messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, bool isCompressed) override;
  void connectionReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifier(
      const std::shared_ptr<::HVXUTunConnection>& connection, const std::string& topic,
      const std::optional<std::string>& fromID, uint32_t messageID,
      const std::optional<std::string>& peerResponseIdentifier) override;
  void connectionHasSpaceForMessagesDataProtectionClass(const std::shared_ptr<::HVXUTunConnection>& connection,
                                                        uint32_t dataProtectionClass,
                                                        const std::vector<int64_t>& supportedTypes) override;
  void connectionIsEmpty(const std::shared_ptr<::HVXUTunConnection>& connection) override;
  void connectionIsEmptyOfCloudMessages(const std::shared_ptr<::HVXUTunConnection>& connection) override;

  // ---- HVXRZLinkManagerConnectivityDelegate (main queue) ----
  void managerCbuuidDidConnectIsAlwaysConnected(HVXRZLinkManager& manager, const std::string& cbuuid,
                                                bool isAlwaysConnected) override;
  void managerCbuuidDidDisconnect(HVXRZLinkManager& manager, const std::string& cbuuid) override;
  bool managerCbuuidDidDiscover(HVXRZLinkManager& manager, const std::string& cbuuid) override;
  void managerCbuuidDidFailToConnect(HVXRZLinkManager& manager, const std::string& cbuuid) override;

  // The idle timers, for the delivery controller's diagnostics and tests: scheduled or not.
  bool hasDisableTimer() const { return disableTimer_ != nullptr; }
  bool hasCloudDisableTimer() const { return cloudDisableTimer_ != nullptr; }

 private:
  HVXUTunPeer(const std::string& identifier, const std::optional<std::string>& btUUID, const std::string& uniqueID);

  using ConnectionPtr = std::shared_ptr<::HVXUTunConnection>;
  using ConnectionStep = std::function<void(::HVXUTunConnection&)>;

  bool makeConnections();
  ConnectionPtr _connectionForPriorityMessageType(int64_t priority, int64_t messageType) const;
  int64_t _priorityForConnection(const ConnectionPtr& connection) const;
  int64_t _connectionTypeForConnection(const ConnectionPtr& connection) const;
  std::optional<std::string> _stringForConnection(const ConnectionPtr& connection) const;
  bool computeIsConnected() const;

  // Posts `step` to the connections' priority queue: `local` first, then `cloud` when given and
  // `cloudWhen` (read on that queue) allows it.
  void postToQueue(int64_t priority, const ConnectionPtr& local, const ConnectionPtr& cloud,
                   const std::atomic<bool>* cloudWhen, ConnectionStep step) const;
  // Runs `read` on the priority's queue and waits for it. Main queue only.
  void runSynchronously(int64_t priority, const std::function<void()>& read) const;
  // The fan-out of preferences and clean-up: local and cloud connection while supported, to the
  // queues in `order`.
  void fanOut(const std::vector<int64_t>& order, const ConnectionStep& step) const;

  // Proximity events and idle timers.
  void _handleCBUUIDDidConnectIsDefaultPairedDeviceIsAlwaysConnected(const std::string& cbuuid, bool isDefault,
                                                                     bool isAlwaysConnected);
  void _handleCBUUIDFailToConnect(const std::optional<std::string>& cbuuid);
  bool _allConnectionsAreEmpty() const;
  bool _allCloudConnectionsAreEmpty() const;
  void _startDisableTimerIfNecessary();
  void _startCloudDisableTimerIfNecessary();
  void _clearDisableTimer();
  void _clearCloudDisableTimer();
  void _disableTimerFired();
  void _cloudDisableTimerFired();

  // Infrastructure Wi-Fi preference.
  void _voltrixServicesPrefersInfraWifi(const std::vector<std::string>& services, bool prefer);
  void _checkServicesPreferringInfraWiFi(uint32_t generation);
  void scheduleInfraWiFiCheck(uint32_t generation);

  // Statistics and power-log reports.
  hvx::ValueDictionary statisticsOf(int64_t priority, const ConnectionPtr& connection) const;
  void _voltrixDictionaryForPriority(int64_t priority);
  void _voltrixDictionaryForSockets();
  void _voltrixTransportStats();

  const std::string identifier_;
  std::optional<std::string> btUUID_;
  const std::string uniqueID_;
  std::optional<std::string> originalbtUUID_;
  ConnectionPtr syncConnection_;
  ConnectionPtr defaultConnection_;
  ConnectionPtr urgentConnection_;
  ConnectionPtr defaultCloudConnection_;
  ConnectionPtr urgentCloudConnection_;
  bool isConnected_ = false;
  bool isCloudConnected_ = false;
  std::atomic<bool> isNearby_{false};
  bool isPeerAwake_ = true;
  bool localSetupInProgress_ = false;
  bool isPeerAlwaysConnected_ = false;
  bool isDefaultPairedDevice_ = false;
  std::atomic<bool> waitForDefaultPairedDevice_{false};
  std::atomic<bool> supportsCloudUrgentConnection_{false};
  std::atomic<bool> supportsCloudDefaultConnection_{false};
  bool pendingCloudUrgentEnable_ = false;
  bool pendingCloudDefaultEnable_ = false;
  std::weak_ptr<HVXUTunPeerDelegate> delegate_;
  std::optional<std::set<std::string>> servicesPreferringInfraWiFi_;
  uint64_t totalDeliveredMessagesInfraWiFi_ = 0;
  uint64_t totalPacketsReceivedInfraWiFi_ = 0;
  uint64_t totalPacketsReceivedClientSockets_ = 0;
  uint32_t dispatchCounterInfraWiFi_ = 0;
  std::shared_ptr<QLTimer> disableTimer_;
  std::shared_ptr<QLTimer> cloudDisableTimer_;
  std::shared_ptr<platform::Timer> voltrixTimerUrgent_;
  std::shared_ptr<platform::Timer> voltrixTimerDefault_;
  std::shared_ptr<platform::Timer> voltrixTimerSync_;
  std::shared_ptr<platform::Timer> voltrixTimerSockets_;
  int32_t velithConnectCount_ = 0;
  std::shared_ptr<HVXUTunPeerServiceMap> incomingServiceMap_;
  std::shared_ptr<HVXUTunPeerServiceMap> outgoingServiceMap_;
};

}  // namespace hvx::tunneldelivery
