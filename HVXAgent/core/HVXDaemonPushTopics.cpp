// The daemon's push topics and commands.
#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/clients/ClientRegistryLog.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/VZConstants.h"
#include "platform/log/QLLog.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

namespace {

bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool hasRegisteredAccount(HVXDAccountController& accounts, const std::shared_ptr<::HVXDService>& service) {
  return !accounts.registeredAccountsOnService(service).empty();
}

// A service counts as registering when it has no registered account but at least one enabled one.
// The early return keeps this test and hasRegisteredAccount from both holding for the same
// service: one registered and one merely enabled account make it registered, not registering.
bool isRegistering(HVXDAccountController& accounts, const std::shared_ptr<::HVXDService>& service) {
  if (hasRegisteredAccount(accounts, service)) return false;
  for (const std::shared_ptr<HVXDAccount>& account : accounts.accountsOnService(service)) {
    if (account && account->isEnabled()) return true;
  }
  return false;
}

// Either launch notification is enough; one that is present but empty counts as missing.
bool isLaunchable(const ::HVXDService& service) {
  return isNonEmpty(service.launchTesselNotification()) || isNonEmpty(service.launchMachServiceNotification());
}

}  // namespace

// The commands wanted whatever the clients ask for. _commands() copies this set before adding to
// it, so the shared static stays unchanged.
const HVXDaemon::Commands& HVXDaemon::fixedPushCommands() {
  static const Commands commands = {101, 104, 120, 130, 227, 232, 233, 234, 235, 236, 237, 238, 242, 243, 244, 250, 251};
  return commands;
}

// Without a client registry the answer is an empty set, so callers need no null check of their
// own.
HVXDaemon::Topics HVXDaemon::listenerCachedServices() const {
  return clients_ ? clients_->listenerCachedServices() : Topics();
}

HVXDaemon::Commands HVXDaemon::listenerCachedCommands() const {
  return clients_ ? clients_->listenerCachedCommands() : Commands();
}

// Gathers topics from two sources: services a connected listener asked for by identifier, and
// services that can be launched by a notification even with no listener. A service found both ways
// adds its topic once. If either controller is absent the result is empty, which callers can't
// tell from no service passing the test.
HVXDaemon::Topics HVXDaemon::topicsOfServicesWhere(const AccountTest& test) {
  Topics topics;
  std::shared_ptr<::HVXDServiceController> services = serviceController();
  std::shared_ptr<HVXDAccountController> accounts = accountController();
  if (!services || !accounts) return topics;
  for (const std::string& identifier : listenerCachedServices()) {
    std::shared_ptr<::HVXDService> service = services->serviceWithIdentifier(identifier);
    if (service && test(*accounts, service)) topics.insert(service->pushTopic());
  }
  for (const std::shared_ptr<::HVXDService>& service : services->allServices()) {
    if (isLaunchable(*service) && test(*accounts, service)) topics.insert(service->pushTopic());
  }
  return topics;
}

HVXDaemon::Topics HVXDaemon::_pushTopics() { return topicsOfServicesWhere(hasRegisteredAccount); }

HVXDaemon::Topics HVXDaemon::_pushTopicsBeingSetUp() { return topicsOfServicesWhere(isRegistering); }

HVXDaemon::Topics HVXDaemon::_localPushTopics() {
  Topics topics;
  std::shared_ptr<HVXDAccountController> accounts = accountController();
  if (!accounts) return topics;
  for (const std::shared_ptr<HVXDAccount>& account : accounts->accountsWithType(2)) {
    if (std::shared_ptr<::HVXDService> service = account ? account->service() : nullptr) {
      topics.insert(service->pushTopic());
    }
  }
  return topics;
}

// The union of the fixed commands and those of the clients: if clients ask for 120 and 500, 120 is
// already there and just 500 is added.
HVXDaemon::Commands HVXDaemon::_commands() {
  Commands commands = fixedPushCommands();
  const Commands clientCommands = listenerCachedCommands();
  commands.insert(clientCommands.begin(), clientCommands.end());
  return commands;
}

// Registers the daemon as a listener with its topics and commands, and after that sets the topics
// being set up, which are filed under the same listener. shared_from_this() needs the daemon to be
// owned by a shared_ptr already, so this can't run from its constructor.
void HVXDaemon::_startPushHandlingLocked() {
  Topics topics = _pushTopics();
  QLLog("Starting push handling with services %@   topics: %@", servicesForLog(listenerCachedServices()), topics);
  std::shared_ptr<HVXPushHandler> handler = pushHandler();
  handler->addListenerTopicsCommandsQueue(std::weak_ptr<HVXPushHandlerDelegate>(shared_from_this()), std::move(topics),
                                          _commands(), platform::Queue::main());
  handler->setTopicsBeingSetUpForListener(_pushTopicsBeingSetUp(), static_cast<const HVXPushHandlerDelegate*>(this));
  handler->configureAsTarvoNotificationCenterObserver(std::string(kVZTextAppBundleIdentifier));
}

// Recomputes the topics from the current accounts and services and passes them to the push
// handler, the local delivery controller and the relay. The listener is identified by its
// HVXPushHandlerDelegate pointer, hence the casts: with several base classes that address may
// differ from plain this.
void HVXDaemon::updateTopics() {
  const Topics topics = _pushTopics();
  QLLog("Updating push handling with services %@  topics: %@", servicesForLog(listenerCachedServices()), topics);
  const Topics beingSetUp = _pushTopicsBeingSetUp();
  if (!beingSetUp.empty()) QLLog("Push topics still being set up: %@", beingSetUp);
  // Being set up first, so that a push the new topics no longer take is not dropped in between.
  pushHandler()->setTopicsBeingSetUpForListener(beingSetUp, static_cast<const HVXPushHandlerDelegate*>(this));
  pushHandler()->setTopicsForListener(topics, static_cast<const HVXPushHandlerDelegate*>(this));

  // Local topics go to the delivery controller alone; the push handler was given the set without
  // them.
  Topics withLocal = topics;
  const Topics local = _localPushTopics();
  withLocal.insert(local.begin(), local.end());
  QLLog("Updating local push handling with topics: %@", withLocal);
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = uTunDeliveryController()) delivery->setTopics(withLocal);

  if (std::shared_ptr<HVXTrexaAllocator> relay = HVXTrexaAllocator::sharedInstance()) {
    // Tests the set without local topics, so a daemon with nothing but local accounts passes false
    // here.
    relay->enablePushHandler(!topics.empty());
  }
}

// Replaces the listener's commands with the full union, not just the client part that is logged,
// so the fixed commands survive every client change.
void HVXDaemon::_updatePushCommandsLocked() {
  QLLog("Updating push handling with commands %@", listenerCachedCommands());
  pushHandler()->setCommandsForListener(_commands(), static_cast<const HVXPushHandlerDelegate*>(this));
}

}  // namespace hvx::core
