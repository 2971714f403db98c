#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/DaemonClientAccess.h"
#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonSleepState.h"
#include "HVXAgent/delivery/api/HVXCadenzInterfaceDelegate.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerDelegate.h"
#include "platform/error/HVXError.h"
#include "platform/push/HVXPushHandlerDelegate.h"
#include "platform/system/QLSystemMonitorListener.h"
#include "platform/value/Value.h"

class HVXCurrentDevice;
class HVXDAccountController;
class HVXDMessageStore;
class HVXDMessageStoreMigrator;
class HVXDRegistrationListener;
class HVXDRegistrationPushManager;
class HVXDServiceController;
class HVXDSessionController;
class HVXDaemonCapabilities;
class HVXDaemonMIGInterface;
class HVXDaemonMIGQueryInterface;
class HVXDaemonMIGInterfaceDelegate;
class HVXDeviceHeartbeatCenter;
class HVXEncryptionController;
class HVXIDStatusQueryController;
class HVXPairingManager;
class HVXPushHandler;
class HVXRestrictions;
class HVXUTunController;
class HVXUTunDeliveryController;
class HVXVexloRegistrationController;
class PLSApplicationStateMonitor;
class PXMessageDelivery;
class QLRemoteObjectBroadcaster;
class QLSystemMonitor;

namespace platform {
class Timer;
}

class QLInvocationTarget;

namespace hvx::core {

class DaemonRequestHandlers;
class HVXDaemonQueryAdmission;
class HVXDaemonBroadcastQueues;
class HVXDaemonClientRegistry;

// The daemon's central object: one per process, made by the program entry and kept for the
// life of the process. It brings the daemon up in two phases (the synchronous set-up inside its
// creation, then a deferred step on the first turn of the main run loop), keeps the push topics
// and commands registered with its push handler, reacts to system state, and shuts the daemon
// down. Every neighbour is reached through its sharedInstance(); the daemon keeps no references
// to them. Main queue unless said otherwise.
//
// The client registry (admission, event routing, client updates) and the incoming-message
// broadcast queues are objects of their own that the daemon makes in its synchronous set-up
// and owns; the broadcasters and the client endpoint's admission go to the registry. The
// ID-status query endpoint's admission is an HVXDaemonQueryAdmission.
class HVXDaemon final : public ::HVXDaemon,
                        public DaemonClientAccess,
                        public DaemonRequestFrame,
                        public HVXPushHandlerDelegate,
                        public QLSystemMonitorListener,
                        public HVXUTunDeliveryControllerDelegate,
                        public HVXCadenzInterfaceDelegate,
                        public std::enable_shared_from_this<HVXDaemon> {
 public:
  using EventProxy = ::HVXDaemon::EventProxy;
  using BroadcastBlock = ::HVXDaemon::BroadcastBlock;
  using Topics = std::set<std::string>;
  using Commands = std::set<int64_t>;

  // The push commands the daemon always handles.
  static const Commands& fixedPushCommands();

  // Delays of the start-up and of the state reactions, in seconds.
  static constexpr double kOutgoingCleanupFirstSeconds = 60.0;
  static constexpr double kOutgoingCleanupRepeatSeconds = 600.0;
  static constexpr double kOutgoingCleanupLeewaySeconds = 1.0;
  static constexpr double kLaunchedNotificationDelaySeconds = 3.0;
  static constexpr double kDeferredDeviceUpdateDelaySeconds = 10.0;
  static constexpr double kWakeSettleSeconds = 5.0;

  // The factory the program installs for sharedInstance. Failure: null, with the warning
  // "System is shutting down, not creating daemon", while the system monitor says the system is
  // shutting down (the instance table remembers the refusal). Success: the daemon after its
  // synchronous set-up, with the deferred step scheduled on the main queue. Main queue; must not
  // be asked for the daemon itself (it runs inside the daemon's creation).
  static std::shared_ptr<HVXDaemon> create();

  ~HVXDaemon() override;

  // ---- event proxies (the client registry's; null after a hard reset) ----
  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& target,
                                                const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>& entitlement,
                                                     const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicEntitlementCommandMessageContext(
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>& topic,
                                                          const std::optional<std::string>& entitlement,
                                                          const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                           const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                               const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(
      const std::optional<std::string>& topic, bool ignoreServiceListener,
      const std::shared_ptr<QLMessageContext>& context) override;

  // ---- the push handler (HVXPushHandlerDelegate) ----
  // A push on one of the daemon's topics: handed to the message pipeline.
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                            const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& messageContext) override;
  // The server's notices about its offline storage for one of the daemon's topics: handed to
  // the message pipeline.
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                                  const std::string& topic,
                                                                  const hvx::ValueDictionary& messageContext) override;
  void handlerReceivedNoStorageResponseForTopicMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                              const std::string& topic,
                                                              const hvx::ValueDictionary& messageContext) override;

  // ---- push topics and commands ----
  // The topics the push connection must deliver: a service's push topic while it has a
  // registered account and either a registered client names it or its client can be launched
  // on demand (a launch notify name or launch service name).
  Topics _pushTopics() override;
  // The topics still being set up: those _pushTopics() would hold but for the registration of an
  // enabled account of the service, which is still to come. The push handler keeps pushes on
  // them for a while instead of dropping them.
  Topics _pushTopicsBeingSetUp();
  // The push topics of the services a client listens to and of the launchable ones, each kept
  // when `test` holds for its accounts.
  using AccountTest = std::function<bool(HVXDAccountController&, const std::shared_ptr<::HVXDService>&)>;
  Topics topicsOfServicesWhere(const AccountTest& test);
  // The push topics of the services of every Local account.
  Topics _localPushTopics();
  // fixedPushCommands() joined with the commands the registered clients handle.
  Commands _commands();
  // Adds the daemon as a listener of its push handler with _pushTopics() and _commands() on the
  // main queue, and has the handler watch the messaging application's notification settings.
  void _startPushHandlingLocked();
  // Gives _pushTopics() to the push handler, those joined with _localPushTopics() to the
  // paired-device delivery, and switches the relay allocator's push handling on exactly while
  // _pushTopics() is not empty.
  void updateTopics() override;
  // Gives _commands() to the push handler.
  void _updatePushCommandsLocked() override;

  // ---- the paired-device delivery controller (HVXUTunDeliveryControllerDelegate) ----
  // Each message of the paired device goes to the message pipeline, on the caller's queue.
  void deliveryControllerProtobufReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& controller, const HVXProtobuf& protobuf,
      const std::string& topic, std::optional<int64_t> command, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override;
  void deliveryControllerDataReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& controller, const hvx::Data& data, const std::string& topic,
      std::optional<int64_t> command, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override;
  void deliveryControllerMessageReceivedTopicCommandDeviceIDBtUUIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& controller, const hvx::Data& message,
      const std::string& topic, std::optional<int64_t> command, const std::optional<std::string>& deviceID,
      const std::optional<std::string>& btUUID, std::optional<int64_t> messageID, bool wantsAppAck,
      bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, int64_t priority, bool isCompressed,
      int64_t connectionType) override;
  void deliveryControllerReceivedAppLevelAckWithTopicDeviceIDBtUUIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<HVXUTunDeliveryController>& controller, const std::string& topic,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      std::optional<int64_t> messageID, const std::optional<std::string>& peerResponseIdentifier, int64_t priority,
      int64_t connectionType) override;
  // The broadcast queues' count of the events waiting for a client, by service; none before
  // the queues exist or while nothing waits.
  std::optional<hvx::ValueDictionary> deliveryControllerQueuedIncomingMessageDictionary(
      const HVXUTunDeliveryController& controller) override;

  // Queues the event, with its record, in the broadcast queues of the record's priority.
  void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::shared_ptr<HVXIncomingMessageBroadcast>& broadcast,
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) override;

  // Queues the event in the broadcast queues (priority 0, so on the main queue).
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) override;
  // DaemonMessagingRequests::sendErrorMessage.
  void _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& fromID,
      const std::vector<std::string>& destinations, const std::string& accountUniqueID, bool useDictAsTopLevel,
      const std::optional<hvx::Data>& dataToEncrypt, bool wantsResponse, double timeout,
      std::optional<int64_t> command, int64_t priority,
      hvx::accounts::AccountMessageSend::Completion completion) override;

  // Hands the clean-up to the message pipeline. The sync (100) priority queue.
  void _cleanupOutgoingMessageDatabase() override;

  // Logs "Shutting down", closes the client endpoint and the ID-status query endpoint, writes
  // the preferences out and exits with status 0 (the pre-exit flushes run first).
  void shutdown() override;

  // Writes the client registry to the legacy log: the framing lines around one block per
  // registered client.
  void logState() override;

  // ---- a client's own request (DaemonClientAccess): the client registry's ----
  // ---- the request handlers' frame (DaemonRequestFrame) ----
  bool validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
      const std::optional<std::string>& serviceIdentifier) override;
  std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
      const std::optional<std::string>& uniqueID, const std::shared_ptr<QLLocalObject>& localObject,
      std::string_view entitlement) override;
  EventProxy listenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) override;
  bool validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) override;
  bool validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>& localObject,
                                                         std::string_view entitlement) override;
  bool validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const ValidatedBlock& block) override;
  bool clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t index,
                                                                     const std::optional<std::string>& service,
                                                                     std::string_view entitlement,
                                                                     bool shouldWarn) override;
  void dropQueuedBroadcastsForServices(const std::vector<std::shared_ptr<::HVXDService>>& services) override;

  std::optional<RequestingClient> requestingClientForLocalObject(
      const std::shared_ptr<QLLocalObject>& localObject) override;
  bool entitlementsAllowServiceForEntitlementForAccount(const hvx::ValueDictionary& entitlements,
                                                        const std::optional<std::string>& service,
                                                        std::string_view entitlement,
                                                        const std::optional<std::string>& account) const override;

  // Removes the clients of a process that was suspended: the process is its pid and, when the
  // monitor reported it, its start time (else read from /proc).
  void _pidSuspended(pid_t pid, std::optional<uint64_t> startTime = std::nullopt);

  // ---- system state (QLSystemMonitorListener) ----
  void systemDidLock() override;
  void systemDidLeaveFirstDataProtectionLock() override;
  void systemDidLeaveDataProtectionLock() override;
  void systemWillSleep() override;
  void systemDidWake() override;

  // ---- room on the default paired device (HVXUTunDeliveryControllerDelegate): handed to the
  // message pipeline's resource availability ----
  void deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
      HVXUTunDeliveryController& controller, uint32_t dataProtectionClass,
      const std::vector<int64_t>& messageTypes) override;
  void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(HVXUTunDeliveryController& controller,
                                                                                 int64_t priority,
                                                                                 uint32_t dataProtectionClass) override;
  void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
      HVXUTunDeliveryController& controller, int64_t priority, uint32_t dataProtectionClass,
      const std::vector<int64_t>& messageTypes) override;

  // ---- usage budget (HVXCadenzInterfaceDelegate) ----
  void cadenzInterfaceResourceAvailabilityChangedForIdentifiers(HVXCadenzInterface& interface,
                                                               const std::vector<std::string>& identifiers) override;

  // ---- state ----
  // The sleep state (core/api/HVXDaemonSleepState.h): asleep, woken less than 5 s ago, awake.
  uint8_t deviceIsAsleep() const override { return deviceIsAsleep_; }
  double birthDate() const { return birthDate_; }
  // Set by the client request that starts a hard deregistration; never cleared. The client
  // registry refuses broadcasts and requests from then on.
  bool isHardReset() const override { return isHardReset_; }
  void setIsHardReset(bool hardReset) override;
  // Set by the client request that records a paired device's Bluetooth UUID while the device
  // is still under its first data-protection lock; consumed at the first unlock.
  bool cloudPairingBeforeFirstUnlock() const override { return cloudPairingBeforeFirstUnlock_; }
  void setCloudPairingBeforeFirstUnlock(bool paired) override { cloudPairingBeforeFirstUnlock_ = paired; }
  bool hasProcessedMessagesAfterFirstUnlock() const { return hasProcessedMessagesAfterFirstUnlock_; }
  // The HTTP delivery of the accessory cloud-relay token requests.
  const std::shared_ptr<PXMessageDelivery>& domovaMessageDelivery() const override { return domovaMessageDelivery_; }
  std::optional<hvx::Data> pushToken() const override;
  const std::shared_ptr<PLSApplicationStateMonitor>& stateMonitor() const { return stateMonitor_; }
  const std::shared_ptr<QLRemoteObjectBroadcaster>& notifier() const { return notifier_; }
  // The admission delegate of the client endpoint (the client registry) and of the ID-status
  // query endpoint.
  std::shared_ptr<HVXDaemonMIGInterfaceDelegate> admissionDelegate() const;
  std::shared_ptr<HVXDaemonMIGInterfaceDelegate> queryAdmissionDelegate() const;
  // The client registry and the broadcast queues, made in the synchronous set-up.
  const std::shared_ptr<HVXDaemonClientRegistry>& clientRegistry() const { return clients_; }
  const std::shared_ptr<HVXDaemonBroadcastQueues>& broadcastQueues() const { return broadcastQueues_; }

  // ---- accessors: each gives the process's single instance (created on first use) ----
  static std::shared_ptr<HVXDaemon> daemon();
  static std::shared_ptr<HVXUTunDeliveryController> uTunDeliveryController();
  static std::shared_ptr<HVXDMessageStore> messageStoreForDataProtectionClass(uint64_t dataProtectionClass);
  static std::shared_ptr<::HVXDServiceController> serviceController();
  static std::shared_ptr<HVXDAccountController> accountController();
  static std::shared_ptr<HVXPairingManager> pairingManager();
  std::shared_ptr<HVXDaemonCapabilities> daemonCapabilities() const;
  std::shared_ptr<HVXRestrictions> restrictions() const;
  std::shared_ptr<HVXUTunController> uTunController() const;
  std::shared_ptr<HVXVexloRegistrationController> registrationController() const;
  std::shared_ptr<HVXDeviceHeartbeatCenter> deviceHeartbeatCenter() const;
  std::shared_ptr<HVXEncryptionController> encryptionController() const;
  std::shared_ptr<HVXDSessionController> sessionController() const;
  std::shared_ptr<HVXCurrentDevice> currentDevice() const;
  std::shared_ptr<HVXDaemonMIGInterface> daemonMIGInterface() const;
  std::shared_ptr<HVXDaemonMIGQueryInterface> daemonMIGQueryInterface() const;
  std::shared_ptr<HVXIDStatusQueryController> idStatusQueryController() const;
  std::shared_ptr<HVXDMessageStoreMigrator> messageStoreMigrator() const;
  std::shared_ptr<QLSystemMonitor> systemMonitor() const;
  std::shared_ptr<HVXDRegistrationPushManager> registrationPushManager() const;
  std::shared_ptr<HVXDRegistrationListener> centralRegListener() const;

 private:
  HVXDaemon();

  void setUp();
  void deferredSetUp();
  void _cleanupIncomingFilesDirectory();
  void _resetPreferences();
  void _postAliveNotification();
  void postDeferredDeviceUpdate();
  void handleIDQueryCompletion(const hvx::Value& updates, const std::string& fromURI, const std::string& service,
                               bool success, const std::optional<HVXError>& error);

  static std::shared_ptr<HVXPushHandler> pushHandler();

  // The services and commands of every registered client (the client registry's unions).
  Topics listenerCachedServices() const;
  Commands listenerCachedCommands() const;

  std::shared_ptr<QLRemoteObjectBroadcaster> notifier_;
  double birthDate_ = 0;
  std::shared_ptr<PLSApplicationStateMonitor> stateMonitor_;
  bool isHardReset_ = false;
  bool cloudPairingBeforeFirstUnlock_ = false;
  bool hasProcessedMessagesAfterFirstUnlock_ = false;
  uint8_t deviceIsAsleep_ = hvx::kDaemonAwake;
  std::shared_ptr<PXMessageDelivery> domovaMessageDelivery_;
  std::shared_ptr<HVXDaemonQueryAdmission> queryAdmissionDelegate_;
  std::shared_ptr<HVXDaemonClientRegistry> clients_;
  std::shared_ptr<HVXDaemonBroadcastQueues> broadcastQueues_;
  // What the admitted clients' requests are performed on, and the handlers it dispatches to.
  std::shared_ptr<DaemonRequestHandlers> requestHandlers_;
  std::shared_ptr<QLInvocationTarget> requestTarget_;
  // Fires _cleanupOutgoingMessageDatabase on the sync queue; lives as long as the daemon.
  std::shared_ptr<platform::Timer> outgoingCleanupTimer_;
};

}  // namespace hvx::core
