// Event routing: which registered clients an event reaches, and the proxies that reach them.
#include <algorithm>
#include <array>
#include <utility>

#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/clients/ClientEntitlements.h"
#include "HVXAgent/core/clients/ClientRegistryLog.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/ipc/DaemonListenerProxy.h"
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::core {

namespace {

// Commands every client takes, whatever it registered.
constexpr std::array<int64_t, 6> kCommandsForEveryClient = {227, 242, 243, 244, 250, 251};

// The topics whose registration events go to the registration clients of their service.
constexpr std::array<std::string_view, 3> kRegistrationTopics = {"com.vexlo.torvik", "com.vexlo.qvt",
                                                                 "com.vexlo.private.kq"};

// Compared only when the chosen targets are logged; the topic has no part in choosing them.
constexpr std::string_view kAccountSyncTopic = "com.vexlo.private.ferrix.accountssync";
// Like the account topic, these only switch on the target listing in the log and pick its handle.
constexpr std::array<std::string_view, 3> kHealthTopics = {"com.vexlo.private.ferrix.health.sync.classc",
                                                           "com.vexlo.private.ferrix.stridemates.nimbro",
                                                           "com.vexlo.private.ferrix.stridemates.qalmo"};

// Whole-string match ignoring ASCII case, so a topic that differs from a table entry only in
// letter case still counts; a mere prefix does not. N is deduced from the table, so adding an
// entry means changing only the array.
template <size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& choices) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](std::string_view choice) { return hvx::asciiEqualIgnoringCase(text, choice); });
}

// Gives null for an absent topic, for an absent controller and whenever the controller itself
// returns null. Callers can't tell these apart, and the matching code reads a null service as "no
// service condition", leaving entitlement, command and capabilities to narrow the clients.
std::shared_ptr<::HVXDService> serviceWithPushTopic(const std::optional<std::string>& topic) {
  if (!topic) return nullptr;
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  return services ? services->serviceWithPushTopic(*topic) : nullptr;
}

// Text for the log line only; a null service is an ordinary case here, so it must not be
// dereferenced.
std::string serviceDescription(const std::shared_ptr<::HVXDService>& service) {
  return service ? service->description() : std::string("(null)");
}

// Returns its argument unchanged so that a broadcaster can log and bail out in a single condition.
// Nothing is logged while the flag is false.
bool logHardReset(bool hardReset) {
  if (hardReset) QLLog(kClientTransportLog, "Daemon was hard reset, ignoring broadcast");
  return hardReset;
}

}  // namespace

// ---- matching ----

bool HVXDaemonClientRegistry::
    _lockedRemoteObjectAtIndexMatchesServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
        size_t index, const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
        std::optional<int64_t> command, uint32_t capabilities, bool ignoreService, bool useNotificationServices) {
  // Callers already hold this lock, so this is a nested acquisition that works only because the
  // mutex is recursive. It does not make an index obtained under an earlier hold valid again.
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  // This one bound covers the indexing of all the parallel lists below, since they have the same
  // length. An index past the end is simply no match.
  if (index >= listeners_.size()) return false;
  // A null service or ignoreService skips only this membership test. The tests below still apply,
  // and all of them must pass.
  if (service && !ignoreService) {
    const std::set<std::string>& services =
        useNotificationServices ? listenerNotificationServices_[index] : listenerServices_[index];
    // The client passes if it lists this very identifier or the wildcard topic. With an empty set
    // it fails for any given service.
    if (!services.count(service->identifier()) && !services.count(std::string(HVXWildCardTopic))) return false;
  }
  // An absent command puts no condition on the client. Command 227 is in the table, so it passes
  // even for a client with no registered commands; command 100 is not, so it passes only if the
  // client's own set contains 100.
  if (command && std::find(kCommandsForEveryClient.begin(), kCommandsForEveryClient.end(), *command) ==
                     kCommandsForEveryClient.end()) {
    if (!listenerCommands_[index].count(*command)) return false;
  }
  // An absent entitlement matches no client, rather than lifting the condition as an absent
  // service or command does. A search with a service but no entitlement therefore always comes
  // back empty.
  if (!entitlement) return false;
  // The identifier goes into the entitlement test even when ignoreService is set: that flag waives
  // the client's own service list, not its right to the service.
  const std::optional<std::string> identifier = service ? std::optional<std::string>(service->identifier()) : std::nullopt;
  if (!ClientEntitlements::evaluate(listenerEntitlements_[index], identifier, *entitlement).entitled) return false;
  // Every requested bit must be present, and extra client bits do no harm. For a request of 0x5, a
  // client with 0x7 passes (0x7 & 0x5 is 0x5) and one with 0x4 fails (0x4 & 0x5 is 0x4). A request
  // of 0 passes everyone.
  return (listenerCapabilities_[index] & capabilities) == capabilities;
}

bool HVXDaemonClientRegistry::_lockedRemoteObjectAtIndexMatchesServiceEntitlementCommandCapabilities(
    size_t index, const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities) {
  return _lockedRemoteObjectAtIndexMatchesServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
      index, service, entitlement, command, capabilities, false, false);
}

// Linear scan that the other target searches end up in; they differ only in the two flags they
// pass.
HVXDaemonClientRegistry::Targets
HVXDaemonClientRegistry::_lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
    const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities, bool ignoreService, bool useNotificationServices) {
  // One hold spans the whole scan, so no removal on another thread can shift the clients between
  // the test of index i and the reading of listeners_[i].
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  Targets targets;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (_lockedRemoteObjectAtIndexMatchesServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
            i, service, entitlement, command, capabilities, ignoreService, useNotificationServices)) {
      // The shared pointer is copied, so the remote object outlives the lock and even the removal
      // of its client from the registry.
      targets.push_back(listeners_[i]);
    }
  }
  return targets;
}

HVXDaemonClientRegistry::Targets HVXDaemonClientRegistry::_lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(
    const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities) {
  // Both flags false: the service is required and is looked up in the client's ordinary services.
  return _lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
      service, entitlement, command, capabilities, false, false);
}

HVXDaemonClientRegistry::Targets
HVXDaemonClientRegistry::_lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreService(
    const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities, bool ignoreService) {
  // Still uses the ordinary service set; the notification set is consulted only through the last
  // flag.
  return _lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
      service, entitlement, command, capabilities, ignoreService, false);
}

HVXDaemonClientRegistry::Targets
HVXDaemonClientRegistry::_lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
    const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities) {
  // The last flag swaps the notification services in for the ordinary ones instead of adding them.
  // A client that has the service only among its ordinary services is not found here.
  return _lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreServiceUseNotificationServices(
      service, entitlement, command, capabilities, false, true);
}

HVXDaemonClientRegistry::Targets HVXDaemonClientRegistry::lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(
    const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities) {
  // Taken for callers that don't hold the lock; the scan inside takes it again recursively. It is
  // released on return, so the result is a snapshot and a listed client may since have been
  // removed.
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  return _lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(service, entitlement, command, capabilities);
}

HVXDaemonClientRegistry::Targets
HVXDaemonClientRegistry::lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(
    const std::shared_ptr<::HVXDService>& service, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  return _lockedRemoteObjectsWithNotificationServiceEntitlementCommandCapabilities(service, entitlement, command,
                                                                                  capabilities);
}

// ---- proxies ----

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::proxyFor(Targets targets,
                                                                      const std::shared_ptr<QLMessageContext>& context) {
  // Targets arrive by value and are moved on, so the broadcast has its own list, independent of
  // the registry. The method reads no guarded list, and notifier_ is a const pointer, so it can be
  // called with or without listenerLock. An empty target list is passed on like any other.
  std::shared_ptr<QLBroadcastProxy> broadcast = notifier_->broadcastProxyForTargetsMessageContextProtocol(
      std::move(targets), context, hvx::ProtocolTableAdapter::daemonListenerProtocol());
  return hvx::makeDaemonListenerProxy(std::move(broadcast));
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcastProxyForTargets(
    const Targets& targets, const std::shared_ptr<QLMessageContext>& context) {
  // The flag is atomic and is read without listenerLock. It is tested once at entry, so a reset
  // that comes later does not stop a proxy already being built.
  if (logHardReset(isHardReset())) return nullptr;
  return proxyFor(targets, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterWithMessageContext(
    const std::shared_ptr<QLMessageContext>& context) {
  if (logHardReset(isHardReset())) return nullptr;
  // Needed while listeners_ is copied into the by-value parameter; a registration or removal on
  // another thread could otherwise change the vector during the copy.
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  return proxyFor(listeners_, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForTargetMessageContext(
    const std::shared_ptr<QLRemoteObject>& target, const std::shared_ptr<QLMessageContext>& context) {
  if (logHardReset(isHardReset())) return nullptr;
  // No target means every client, not none. A caller whose target may have gone must check for
  // null first if it does not want a broadcast to all.
  if (!target) return broadcasterWithMessageContext(context);
  // The target is used as given, without looking it up among the registered clients.
  return proxyFor({target}, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForLocalObjectMessageContext(
    const std::shared_ptr<QLLocalObject>& localObject, const std::shared_ptr<QLMessageContext>& context) {
  if (logHardReset(isHardReset())) return nullptr;
  std::shared_ptr<QLRemoteObject> listener = listenerForLocalObject(localObject);
  // Here an unknown or departed client yields null, in contrast to the null target above, so an
  // event meant for one client never widens to all of them.
  if (!listener) return nullptr;
  return proxyFor({listener}, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::listenerProxyForLocalObject(
    const std::shared_ptr<QLLocalObject>& localObject) {
  std::shared_ptr<QLRemoteObject> listener = listenerForLocalObject(localObject);
  if (!listener) return nullptr;
  return proxyFor({listener}, nullptr);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForEntitlementMessageContext(
    const std::optional<std::string>& entitlement, const std::shared_ptr<QLMessageContext>& context) {
  // With only an entitlement given, clients are chosen by that alone, whatever their services and
  // commands. If it is absent too, all three conditions are missing and the event goes to every
  // client.
  return broadcasterForTopicEntitlementCommandMessageContext(std::nullopt, entitlement, std::nullopt, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForTopicEntitlementCommandMessageContext(
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) {
  if (logHardReset(isHardReset())) return nullptr;
  // Only when all three are absent does the event go to everyone. A topic or command without an
  // entitlement goes on to the search, which then matches no client.
  if (!topic && !entitlement && !command) return broadcasterWithMessageContext(context);
  // The service is resolved before this method takes listenerLock, so its own hold covers just the
  // scan.
  std::shared_ptr<::HVXDService> service = serviceWithPushTopic(topic);
  QLLog(kClientTransportLog, "Service found to find broadcaster %@   topic: %@", serviceDescription(service), topic);
  Targets targets;
  {
    // The scope ends the hold before the proxy is built; the targets keep their objects alive by
    // shared ownership. Capabilities of 0 set no condition.
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    targets = _lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(service, entitlement, command, 0);
  }
  return proxyFor(std::move(targets), context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForTopicEntitlementMessageContext(
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    const std::shared_ptr<QLMessageContext>& context) {
  return broadcasterForTopicEntitlementCommandMessageContext(topic, entitlement, std::nullopt, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::registrationBroadcasterForTopicMessageContext(
    const std::optional<std::string>& topic, const std::shared_ptr<QLMessageContext>& context) {
  // Other topics are turned away before the hard-reset test, so they give null without its log
  // line. For the listed topics that test is made by the method called next.
  if (!topic || !isOneOf(*topic, kRegistrationTopics)) return nullptr;
  return broadcasterForTopicEntitlementCommandMessageContext(topic, std::string(kHVXRegistrationEntitlement),
                                                             std::nullopt, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForTopicMessageContext(
    const std::optional<std::string>& topic, const std::shared_ptr<QLMessageContext>& context) {
  return broadcasterForTopicIgnoreServiceListenerMessageContext(topic, false, context);
}

HVXDaemonClientRegistry::EventProxy HVXDaemonClientRegistry::broadcasterForTopicIgnoreServiceListenerMessageContext(
    const std::optional<std::string>& topic, bool ignoreServiceListener,
    const std::shared_ptr<QLMessageContext>& context) {
  if (logHardReset(isHardReset())) return nullptr;
  // Without a topic the event reaches every client, with none of the entitlement tests below.
  if (!topic) return broadcasterWithMessageContext(context);
  std::shared_ptr<::HVXDService> service = serviceWithPushTopic(topic);
  Targets targets;
  {
    // Held across all the passes and the name lookup below, so that they see the same set of
    // clients.
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    // One pass for each service entitlement, and the results are joined: holding any one of them
    // is enough. The order follows the passes first and the registry second. If A registered
    // before B, but only B passes the first entitlement and both pass the second, the targets are
    // B, A.
    for (std::string_view entitlement : ClientEntitlements::serviceEntitlementNames()) {
      for (std::shared_ptr<QLRemoteObject>& target :
           _lockedRemoteObjectsWithServiceEntitlementCommandCapabilitiesIgnoreService(
               service, std::string(entitlement), std::nullopt, 0, ignoreServiceListener)) {
        // A client that passes several entitlements turns up in several passes; without this check
        // it would be listed as a target once for each. Moving is fine because the element belongs
        // to the temporary result, not to the registry.
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
      }
    }
    // Only logging happens in this block; the targets stay as they are.
    if (hvx::asciiEqualIgnoringCase(*topic, kAccountSyncTopic) || isOneOf(*topic, kHealthTopics)) {
      std::vector<std::string> names;
      for (const std::shared_ptr<QLRemoteObject>& target : targets) {
        std::optional<size_t> index = indexOfListenerLocked(target.get());
        // An empty name stands in for a target that isn't found, which keeps the names in step
        // with the targets.
        names.push_back(index ? listenerIDs_[*index] : std::string());
      }
      const hvx::LogHandle& handle =
          hvx::asciiEqualIgnoringCase(*topic, kAccountSyncTopic) ? kClientAccountDebugLog : kClientHealthDebugLog;
      QLLog(handle, "All targets for broadcast %@", clientTextsForLog(names));
    }
  }
  // The caller's context is not attached on this path.
  return proxyFor(std::move(targets), nullptr);
}

}  // namespace hvx::core
