#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "HVXAgent/core/clients/BroadcastQueueHooks.h"
#include "HVXAgent/core/clients/ClientSetupInfo.h"
#include "HVXAgent/core/clients/ClientTargetLookup.h"
#include "platform/ipc/QLInvocationTarget.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/ipc/QLRemoteObject.h"
#include "platform/ipc/QLRemoteObjectBroadcaster.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class PLSApplicationStateMonitor;

namespace platform {
class ApplicationProcessTable;
}

namespace hvx::core {

// The daemon's client registry: admits the clients of the client endpoint (its delegate),
// records each under one index in nine parallel lists, sends it its setup dictionary, checks
// later requests against it, chooses the clients of each event (the broadcasters) and removes
// clients when they go.
//
// Invariants: the nine lists always have the same length and index i of each describes the same
// client; an index means something only while listenerLock is held, since a removal shifts the
// later clients down. listenerLock is the registry's own (no caller outside holds it); it is
// recursive because the registry is called back while it holds it: the setup dictionary reads
// the lists again, a request handler's validated block (ValidatedBlock) calls the entitlement
// tests and lookups with the client's index, and a removal's clean-ups call the lookups.
//
// Queues: admission, registration, the two updates of a client, removal walks and the setup
// dictionary run on the main queue; validation, the entitlement tests, the lookups and the broadcasters on any queue (the
// priority queues included), each under listenerLock.
class HVXDaemonClientRegistry final : public HVXDaemonMIGInterfaceDelegate,
                                      public ClientTargetLookup,
                                      public std::enable_shared_from_this<HVXDaemonClientRegistry> {
 public:
  using EventProxy = ::HVXDaemon::EventProxy;
  using Targets = ClientTargetLookup::Targets;
  // Receives the setup dictionary of a newly registered client and its request proxy.
  using SetupCompletionBlock =
      std::function<void(const hvx::ValueDictionary& setupInfo, const std::shared_ptr<QLLocalObject>& localObject)>;
  // Runs under listenerLock with the validated client's index.
  using ValidatedBlock = std::function<void(size_t index)>;

  // Called, under listenerLock, at each point where the registry catches a failure: before each
  // list a new client is appended to ("listenerLocalObjects", "listenerIDs", ...
  // "listenerObserverTokens") and in listenerWithName ("listenerWithName"); whatever it throws is
  // that failure.
  using FaultHook = std::function<void(std::string_view point)>;

  // An empty registry using the shared broadcaster (QLRemoteObjectBroadcaster) and the shared
  // application process table, meeting the faults of `fault` (empty: none). Any thread.
  static std::shared_ptr<HVXDaemonClientRegistry> create(FaultHook fault = {});

  HVXDaemonClientRegistry(const HVXDaemonClientRegistry&) = delete;
  HVXDaemonClientRegistry& operator=(const HVXDaemonClientRegistry&) = delete;
  ~HVXDaemonClientRegistry() override;

  // ---- wiring (main queue, before clients arrive) ----

  // What the clients' request proxies perform their calls on (the daemon's request target),
  // held weakly. Without one, admitted clients' calls are dropped.
  void setRequestTarget(std::weak_ptr<QLInvocationTarget> target);
  // The daemon whose updateTopics and _updatePushCommandsLocked are called, held weakly. Until
  // one is given, ::HVXDaemon::sharedInstance() is asked; once given and gone, nothing is called.
  void setDaemon(std::weak_ptr<::HVXDaemon> daemon);
  // The broadcast queues, held weakly; without them nothing is reset or retried.
  void setBroadcastQueueHooks(std::weak_ptr<BroadcastQueueHooks> hooks);
  // The application-state monitor given the bundle IDs of the clients, held weakly.
  void setApplicationStateMonitor(std::weak_ptr<PLSApplicationStateMonitor> monitor);
  // Where admitted client processes are noted (default: ApplicationProcessTable::shared()).
  void setApplicationProcessTable(std::shared_ptr<platform::ApplicationProcessTable> table);

  // Set once by the hard deregistration request and never cleared (false is ignored): from then
  // on every validation refuses and every broadcaster gives null. Any thread.
  bool isHardReset() const override { return isHardReset_.load(); }
  void setIsHardReset(bool hardReset);

  // ---- admission (main queue) ----

  // The endpoint's set-up request: reads the client's 25 entitlements from its audit token and
  // registers it. Success: true, the client then gets setupCompleteWithInfo:. Failure: false
  // (no connection, empty or missing port name, no request proxy), nothing recorded. Never fills
  // `setupResponse`.
  bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface& daemonInterface, pid_t pid, const platform::AuditToken& auditToken,
      const std::optional<std::string>& portName, const std::shared_ptr<platform::IpcConnection>& listenerConnection,
      const std::optional<hvx::ValueDictionary>& setupInfo, std::optional<hvx::Value>* setupResponse) override;

  // Registers one client, replacing any earlier client of the same process (pid and start time
  // of the connection's peer). Success: true; `completion` got the setup dictionary unless
  // building it failed. A failure while the client is recorded or its setup dictionary built is
  // logged with a backtrace and a simulated crash report and still answers true: the client is
  // then in every list or in none (its proxies unbound), and gets no setup dictionary. Failure:
  // false, nothing recorded.
  bool _setupListenerConnectionListenerIDPidSetupInfoEntitlementsSetupCompletionBlock(
      const std::shared_ptr<platform::IpcConnection>& connection, const std::optional<std::string>& listenerID,
      pid_t pid, const std::optional<hvx::ValueDictionary>& setupInfo, const hvx::ValueDictionary& entitlements,
      const SetupCompletionBlock& completion);

  // The setup dictionary of the newest client: "serviceInfo", "enabledAccountsInfo",
  // "dependentDevices" and, when known, "deviceIdentifier" and "activeDeviceUniqueID". Main
  // queue, listenerLock held (an empty dictionary when no client is registered).
  hvx::ValueDictionary _newSetupInfoWithContext(const std::optional<hvx::ValueDictionary>& context);

  // ---- validation and entitlement tests (any queue) ----

  // Runs `block` under listenerLock with the client's index when `localObject` belongs to a
  // registered client. True when it ran and did not throw; false after a hard reset, for a
  // missing or unregistered proxy, or when the block threw (logged with a backtrace and a
  // simulated crash report).
  bool validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const ValidatedBlock& block);
  bool validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject);
  // Registered and holding `entitlement` as a boolean true (no service is named).
  bool validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>& localObject,
                                                         std::string_view entitlement);
  // Registered and entitled to the service under `entitlement`; refusals logged as warnings.
  bool validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
      const std::optional<std::string>& serviceIdentifier);

  // The entitlement test on the client at `index` (listenerLock held by the caller).
  bool clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t index,
                                                                     const std::optional<std::string>& service,
                                                                     std::string_view entitlement, bool shouldWarn);
  // The same test on an entitlement dictionary taken earlier (the send path's copy).
  static bool entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(
      const hvx::ValueDictionary& entitlements, const std::optional<std::string>& service,
      std::string_view entitlement, const std::optional<std::string>& account, bool shouldWarn);

  // The listener ID of the client at `index` (listenerLock held by the caller).
  const std::string& listenerIDAtIndex(size_t index) const { return listenerIDs_.at(index); }

  void logAccessWarningForClientAtIndexWithServiceEntitlementLogMessage(size_t index,
                                                                       const std::optional<std::string>& service,
                                                                       std::string_view entitlement,
                                                                       std::string_view logMessage);
  static void logAccessWarningForAccountWithServiceEntitlementClientEntitlementsLogMessage(
      const std::optional<std::string>& account, const std::optional<std::string>& service,
      std::string_view entitlement, const hvx::ValueDictionary& clientEntitlements, std::string_view logMessage);

  // The event proxy of the client with that request proxy / of the first client with that
  // listener ID; null when none (also after a failure of the lookup, logged as "Exception
  // looking up listeners").
  std::shared_ptr<QLRemoteObject> listenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject);
  std::shared_ptr<QLRemoteObject> listenerWithName(const std::optional<std::string>& name);
  // The event proxy that reaches only the client with that request proxy, looked up now; null
  // when it has gone. No hard-reset check (the direct reply path).
  EventProxy listenerProxyForLocalObject(const std::shared_ptr<QLLocalObject>& localObject);

  // ---- broadcasters (any queue): as ::HVXDaemon's; null after a hard reset ----

  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& target,
                                                const std::shared_ptr<QLMessageContext>& context);
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const std::shared_ptr<QLMessageContext>& context);
  EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>& entitlement,
                                                     const std::shared_ptr<QLMessageContext>& context);
  EventProxy broadcasterForTopicEntitlementCommandMessageContext(const std::optional<std::string>& topic,
                                                                 const std::optional<std::string>& entitlement,
                                                                 std::optional<int64_t> command,
                                                                 const std::shared_ptr<QLMessageContext>& context);
  EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>& topic,
                                                          const std::optional<std::string>& entitlement,
                                                          const std::shared_ptr<QLMessageContext>& context);
  EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                           const std::shared_ptr<QLMessageContext>& context);
  EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                               const std::shared_ptr<QLMessageContext>& context);
  EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(const std::optional<std::string>& topic,
                                                                    bool ignoreServiceListener,
                                                                    const std::shared_ptr<QLMessageContext>& context);

  // ---- matching (listenerLock held by the caller) ----

  // Whether the client at `index` matches: its service set (or notification service set)
  // holds the service's identifier or the wildcard topic (or no service is given, or
  // ignoreService); it handles the command (none, or 227, 242, 243, 244, 250, 251 always pass);
  // it passes the entitlement test without warnings; it has every bit of `capabilities`.
  bool _lockedRemoteObjectAtIndexMatchesServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
      size_t index, const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, bool ignoreService, bool useNotificationServices);
  bool _lockedRemoteObjectAtIndexMatchesServiceEntitlementCommandCapabilities(
      size_t index, const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities);
  // The event proxies of every matching client in registry order; empty when none matches.
  Targets _lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
      const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, bool ignoreService, bool useNotificationServices);
  Targets _lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(const std::shared_ptr<::HVXDService>& service,
                                                                        const std::optional<std::string>& entitlement,
                                                                        std::optional<int64_t> command,
                                                                        uint32_t capabilities);
  Targets _lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreService(
      const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, bool ignoreService);
  Targets _lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities);

  // ---- lookups that take listenerLock themselves (any queue) ----

  // The event proxies of every client matching the service, entitlement, command and
  // capabilities, in registry order.
  Targets lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(const std::shared_ptr<::HVXDService>& service,
                                                                       const std::optional<std::string>& entitlement,
                                                                       std::optional<int64_t> command,
                                                                       uint32_t capabilities);

  // ClientTargetLookup:
  Targets lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
      const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities) override;
  EventProxy broadcastProxyForTargets(const Targets& targets, const std::shared_ptr<QLMessageContext>& context) override;

  // ---- updates of a registered client (main queue, whatever priority the request named: they
  // re-register the push topics and retry the main queue's broadcasts) ----

  // Replaces the calling client's services (only those some entitlement of the client allows),
  // commands and capabilities, re-registering the push topics and commands when they changed,
  // then retries the queued broadcasts of the accepted services the client also consumes.
  // Refused requests change nothing.
  void setListenerServicesCommandsCapabilitiesMessageContext(const std::optional<hvx::Value::Array>& services,
                                                             const std::optional<hvx::Value::Array>& commands,
                                                             uint32_t capabilities, const QLMessageContext& context);
  // Adds services to the calling client's notification services (never removes any), resets
  // the queued broadcasts of the added ones and retries those of all its notification services.
  void registerForNotificationsOnServicesMessageContext(const std::optional<hvx::Value::Array>& services,
                                                        const QLMessageContext& context);

  // ---- removal ----

  // Remove the client owning the proxy, listenerLock held by the caller (taken if not). Absent
  // or unknown proxies remove nothing.
  void removeListenerObject(const std::shared_ptr<QLRemoteObject>& listener) { _removeListenerObject(listener); }
  void _removeListenerObject(const std::shared_ptr<QLRemoteObject>& listener);
  void removeLocalListenerObject(const std::shared_ptr<QLLocalObject>& localObject) {
    _removeLocalListenerObject(localObject);
  }
  void _removeLocalListenerObject(const std::shared_ptr<QLLocalObject>& localObject);
  // The removal itself and its clean-ups (sessions, sockets, queued broadcasts, push topics).
  void _removeListener(const std::shared_ptr<QLRemoteObject>& listener);

  // The disconnection observers of the two proxies: each removes the client once.
  void remoteObjectDiedNotification(const std::shared_ptr<QLRemoteObject>& listener);
  void localObjectDiedNotification(const std::shared_ptr<QLLocalObject>& localObject);

  // Removes (and invalidates) every client of the process (pid and start time). Main queue.
  void _cleanupListenerWithPidStartTime(pid_t pid, uint64_t startTime);
  // The application-state monitor reported the process suspended: the same removal. Main queue.
  void _pidSuspendedStartTime(pid_t pid, uint64_t startTime);
  // The same, for a caller that has only the pid: the start time is read from /proc; nothing is
  // removed when the process cannot be read.
  void _pidSuspended(pid_t pid);

  // Gives the non-empty bundle IDs of the clients, in registry order, to the application-state
  // monitor. listenerLock held or not.
  void refreshBundleIDs();

  // ---- reads for the daemon ----

  // The unions of the clients' services and commands (copies). Any queue.
  std::set<std::string> listenerCachedServices() const;
  std::set<int64_t> listenerCachedCommands() const;
  size_t listenerCount() const;
  // The entitlements and listener ID of the client at `index` (listenerLock held by the caller,
  // as inside a validated block): what a send request carries on with.
  std::pair<hvx::ValueDictionary, std::string> listenerEntitlementsAndIDAtIndex(size_t index) const {
    return {listenerEntitlements_.at(index), listenerIDs_.at(index)};
  }

  // Writes one block per registered client, in registry order, for the daemon's state dump
  // (the daemon writes the lines around them). Any queue.
  void logListenerBlocks() const;


 private:
  struct ObserverTokens {
    uint64_t localObject = 0;
    uint64_t remoteObject = 0;
  };

  explicit HVXDaemonClientRegistry(FaultHook fault);

  std::shared_ptr<::HVXDaemon> daemon() const;
  void updateTopics();
  void updatePushCommands();
  void sendOwedTopicUpdatesLocked();
  std::optional<size_t> indexOfListenerLocked(const QLRemoteObject* listener) const;
  std::optional<size_t> indexOfLocalObjectLocked(const QLLocalObject* localObject) const;
  EventProxy proxyFor(Targets targets, const std::shared_ptr<QLMessageContext>& context);
  void appendClientLocked(const std::shared_ptr<QLLocalObject>& localObject, const std::string& listenerID,
                          const std::shared_ptr<QLRemoteObject>& listener, const ClientSetupInfo& info,
                          const hvx::ValueDictionary& entitlements);
  void eraseClientLocked(size_t index);
  void observeDisconnectionsLocked(size_t index);
  void rebuildCachedServicesLocked();
  void rebuildCachedCommandsLocked();
  void removalCleanupsLocked(size_t index);
  void forgetProcessIfGoneLocked(const platform::AuditToken& token);
  void removeProcessLocked(pid_t pid, uint64_t startTime, bool suspended);
  void faultPointLocked(std::string_view point) const;
  void resetBroadcastQueues(const std::set<std::string>& services);
  void flushBroadcastQueues(const std::set<std::string>& services, const std::set<std::string>& existingServices);

  // ---- the registry (guarded by listenerLock_) ----
  mutable std::recursive_mutex listenerLock_;
  std::vector<std::shared_ptr<QLRemoteObject>> listeners_;
  std::vector<std::shared_ptr<QLLocalObject>> listenerLocalObjects_;
  std::vector<std::string> listenerIDs_;
  std::vector<std::set<std::string>> listenerServices_;
  std::vector<std::set<std::string>> listenerNotificationServices_;
  std::vector<std::set<int64_t>> listenerCommands_;
  std::vector<uint32_t> listenerCapabilities_;
  std::vector<hvx::ValueDictionary> listenerEntitlements_;
  std::vector<std::string> listenerBundleIDs_;
  std::vector<ObserverTokens> listenerObserverTokens_;  // aligned with the nine lists
  std::set<std::string> listenerCachedServices_;
  std::set<int64_t> listenerCachedCommands_;
  // While a set-up replaces the process's previous registration, the removal leaves the push
  // topics and commands to the set-up, which hands over the final ones once (not the topics
  // without the client and then with it again).
  bool replacingRegistration_ = false;
  bool topicsUpdateOwed_ = false;
  bool commandsUpdateOwed_ = false;

  const std::shared_ptr<QLRemoteObjectBroadcaster> notifier_;
  std::atomic<bool> isHardReset_{false};

  // ---- wiring (set on main before clients arrive; read under listenerLock_) ----
  std::weak_ptr<QLInvocationTarget> requestTarget_;
  std::weak_ptr<::HVXDaemon> daemon_;
  bool daemonGiven_ = false;
  std::weak_ptr<BroadcastQueueHooks> broadcastQueueHooks_;
  std::weak_ptr<PLSApplicationStateMonitor> applicationStateMonitor_;
  std::shared_ptr<platform::ApplicationProcessTable> processTable_;
  const FaultHook fault_;
};

}  // namespace hvx::core
