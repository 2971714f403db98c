/*
 * Builds the account registry, connects it to the system and takes it down again. A factory
 * function fills in missing dependencies, constructs the object and then runs a second step that
 * needs the shared pointer to exist, because timers, observers and callbacks hold the registry
 * weakly. Two delayed start-up paths lead into the same account check, one of them after waiting
 * for the data migration. The destructor undoes the registrations and makes a last direct save.
 * The remaining code writes the diagnostic dump and gives access to shared objects, mostly on the
 * main queue.
 */
#include "HVXAgent/accounts/HVXDAccountController.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "HVXAgent/accounts/AccountControllerLog.h"
#include "HVXAgent/accounts/AccountControllerNames.h"
#include "HVXAgent/accounts/NewAccounts.h"
#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogStateDump.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notifications/QLPreferredAccountNotifications.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::accounts {
namespace {

// The three (push topic, account type) pairs whose device lists the state dump shows.
struct DumpedDeviceList {
  const char* pushTopic;
  int64_t accountType;
};
// A topic can appear more than once: com.vexlo.torvik is listed for Vexlo ID and for phone-number
// accounts, which are looked up and dumped separately.
constexpr DumpedDeviceList kDumpedDeviceLists[] = {
    {"com.vexlo.private.ferrix.nimbropairing", kHVXAccountTypeVexloID},
    {"com.vexlo.torvik", kHVXAccountTypeVexloID},
    {"com.vexlo.torvik", kHVXAccountTypePhoneNumber},
};

HVXDAccountController::ServiceList servicesOfTheServiceRegistry() {
  std::shared_ptr<HVXDServiceController> registry = HVXDServiceController::sharedInstance();
  if (!registry) return {};
  HVXDAccountController::ServiceList services = registry->allServices();
  // Sorting by identifier makes the order independent of the one the service registry returns. The
  // comparison dereferences its elements, so the list must hold no null service.
  std::sort(services.begin(), services.end(),
            [](const auto& a, const auto& b) { return a->identifier() < b->identifier(); });
  return services;
}

bool registrationControllerSupports(const std::optional<std::string>& serviceType, int64_t accountType) {
  return HVXVexloRegistrationController::systemSupportsServiceType(serviceType.value_or(""), accountType);
}

}  // namespace

std::shared_ptr<HVXDAccountController> HVXDAccountController::create(AccountFactory accountFactory,
                                                                     Dependencies dependencies) {
  // Defaults are filled in before construction because the registry keeps its dependencies const;
  // afterwards the members can be called without a null check.
  if (!dependencies.allServices) dependencies.allServices = servicesOfTheServiceRegistry;
  if (!dependencies.systemSupportsServiceType) dependencies.systemSupportsServiceType = registrationControllerSupports;
  if (!dependencies.newPrimaryAccount) dependencies.newPrimaryAccount = newPrimaryAccount;
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<HVXDAccountController> registry(
      new HVXDAccountController(std::move(accountFactory), std::move(dependencies)));
  // A separate step, since weak_from_this and shared_from_this work only once a shared pointer
  // owns the object. Inside the constructor the weak pointers would be empty.
  registry->init();
  return registry;
}

HVXDAccountController::HVXDAccountController(AccountFactory accountFactory, Dependencies dependencies)
    : accountFactory_(std::move(accountFactory)), dependencies_(std::move(dependencies)) {}

void HVXDAccountController::init() {
  // The registry owns the helpers and the timer that keep these callbacks. A strong capture would
  // form a cycle, and the destructor with its final save would not run.
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  // The pending save and the one at exit write through the registry while it lives.
  persistence_ = AccountPersistence::create([weak] {
    auto strong = weak.lock();
    // Reports false once the registry is gone, so a late callback doesn't claim that anything was
    // stored.
    return strong && strong->_storeAccounts();
  });
  phoneRepair_ = PhoneRepairScheduler::create([weak] {
    auto strong = weak.lock();
    return strong && strong->_repairPhoneNumberAccounts();
  });
  // Holds back the account check until the migration path in scheduleStartupChecks clears it.
  waitingForMigration_ = true;
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(shared_from_this()));
    // Remembered so that the destructor leaves the same monitor that was joined here, without
    // keeping that monitor alive.
    systemMonitor_ = monitor;
  }
  accountsLoaded_ = false;
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>(shared_from_this()));
  }
  if (std::shared_ptr<HVXVexloRegistrationController> controller = HVXVexloRegistrationController::sharedInstance()) {
    controller->addListener(shared_from_this());
    registrationController_ = controller;
  }
  _ostrelQueue = platform::Queue::serial("hvx_ostrel");
  observeNotifications();

  _accountCheckTimer = platform::Timer::start(platform::Queue::main(), kAccountCheckInterval, kAccountCheckInterval,
                                              [weak]() {
                                                if (auto strong = weak.lock()) {
                                                  // Passing the timer tells the check that the
                                                  // periodic timer fired; the start-up paths pass
                                                  // null.
                                                  strong->_repairTimerHit(strong->_accountCheckTimer.get());
                                                }
                                              });

  // The dump holds the registry weakly; the service registry is asked for at each dump.
  stateDumpToken_ = QLLogRegisterStateToSyslensBlock(kStateDumpTitle, [weak] {
    if (auto strong = weak.lock()) strong->logStateDump();
  });

  scheduleStartupChecks();
  _registerForAllRegistrationsSucceeded();
  loadDeviceProperties();
  _registerForPreferredQalmoAccountUpdates();
}

HVXDAccountController::~HVXDAccountController() {
  // Covers the observers added by observeNotifications as well as the preferred-account one.
  for (platform::NotificationObserverToken token : observers_) {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  // Listeners are removed by raw pointer, because no shared pointer to the registry can be
  // obtained any more during destruction.
  if (std::shared_ptr<QLSystemMonitor> monitor = systemMonitor_.lock()) monitor->removeListener(this);
  if (std::shared_ptr<HVXVexloRegistrationController> controller = registrationController_.lock()) {
    controller->removeListener(this);
  }
  // The delivery controller holds its connectivity delegates weakly: this one is dropped with it.
  if (_accountCheckTimer) _accountCheckTimer->invalidate();
  QLLogUnregisterStateBlock(stateDumpToken_);
  // Drops the delayed calls still queued for this object, which would otherwise outlive it.
  platform::DelayedPerform::cancelAll(this);
  // Saves directly, because the callback given to persistence_ locks a weak pointer that has
  // already expired here and would return false without writing.
  _storeAccounts();
  // Released after the save, which still needs the domains it holds.
  persistence_.reset();
}

void HVXDAccountController::observeNotifications() {
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  // Registers a block under the weak registry pointer for delivery on the main queue and keeps the
  // token, so an observer added through this helper is removed by the destructor without further
  // code.
  auto observe = [&](std::string_view name, std::function<void(HVXDAccountController&, const platform::Notification&)> block) {
    observers_.push_back(center.addObserver<HVXDAccountController>(weak, std::string(name), {}, platform::Queue::main(),
                                                                   std::move(block)));
  };
  // Four different causes share one reaction: the service restrictions are evaluated again.
  for (std::string_view name : {kManagedPreferencesChangedNotification, PelluxDeviceRegistrationCapabilityChangedNotification,
                                PelluxDeviceCapabilityChangedNotification, PelluxDeviceRestictionsChangedNotification}) {
    observe(name, [](HVXDAccountController& registry, const platform::Notification&) {
      registry._serviceRestrictionsChanged();
    });
  }
  observe(HVXServerBagFinishedLoadingNotification,
          [](HVXDAccountController& registry, const platform::Notification&) { registry._bagReloaded(); });
  observe(kServicesRemovedNotification, [](HVXDAccountController& registry, const platform::Notification& note) {
    registry._servicesRemoved(note);
  });
  observe(kServicesChangedNotification,
          [](HVXDAccountController& registry, const platform::Notification&) { registry._servicesChanged(); });
}

// Starts two independent paths to the first account check. The quick one runs after a fixed delay
// unless the device is under its first lock; the other waits for the migration. Both also set up
// the phone-number repair timer.
void HVXDAccountController::scheduleStartupChecks() {
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // Under the first lock the first-unlock handler runs the check instead.
  if (!monitor || !monitor->isUnderFirstDataProtectionLock()) {
    ql_dispatch_after(
        [weak] {
          if (auto strong = weak.lock()) {
            // If this fires before the migration path has finished, waitingForMigration_ is still
            // set and the check is skipped; the other path runs it later.
            strong->_repairTimerHit(nullptr);
            strong->setupPhoneNumberRepairTimer();
          }
        },
        kStartupCheckDelay);
  }
  // The operating system's data migration must finish before the first check; the wait blocks,
  // so it runs off the main queue and hands over to it.
  platform::Queue::global(platform::QualityOfService::Default).async([weak] {
    const hvx::WeakLinkedFunction waitUntilMigrated = QLWeakLinkSymbol(kDataMigrationWaitSymbol, kDataMigrationLibrary);
    // The function is looked up at run time. Where the symbol is missing there is no wait, and the
    // path goes straight on to the delayed check.
    if (waitUntilMigrated) waitUntilMigrated();
    ql_dispatch_after(
        [weak] {
          if (auto strong = weak.lock()) {
            // Must be cleared before the next call, which would otherwise skip the check it is
            // meant to run.
            strong->waitingForMigration_ = false;
            strong->_repairTimerHit(nullptr);
            strong->setupPhoneNumberRepairTimer();
          }
        },
        kAfterMigrationCheckDelay);
  });
}

void HVXDAccountController::_registerForPreferredQalmoAccountUpdates() {
  QLRegisterForPreferredAccountChangeNotificationsInternal();
  observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
      std::string(QLPreferredAccountForServiceChangedNotificationInternal), {}, platform::Queue::main(),
      [](const platform::Notification&) {
        // Works on the shared account sync and doesn't touch the registry, so no weak pointer is
        // needed. Without a sync object the notification has no effect.
        if (std::shared_ptr<HVXAccountSync> sync = HVXAccountSync::sharedInstance()) sync->synchronizePreferredAccount();
      }));
}

void HVXDAccountController::logStateDump() {
  platform::assertMainQueue();
  QLLog(OSLogHandleForRegistrationCategory("Syslens"), "Accounts list:");
  // Asking for the list loads the stored accounts first, so taking a dump can trigger the initial
  // load.
  for (const std::shared_ptr<HVXDAccount>& account : accounts()) {
    QLLog(OSLogHandleForHVXCategory("Registration"), "%@", account->smallDescription());
  }
  // Fetched once and searched for each dumped pair.
  const ServiceList services = allServices();
  for (const DumpedDeviceList& list : kDumpedDeviceLists) {
    std::shared_ptr<HVXDService> service;
    for (const auto& candidate : services) {
      // Topics are compared ignoring ASCII case and the first match wins; with no match `service`
      // stays null for the lookup below.
      if (hvx::asciiEqualIgnoringCase(candidate->pushTopic(), list.pushTopic)) {
        service = candidate;
        break;
      }
    }
    std::shared_ptr<HVXDAccount> account = accountOnServiceWithType(service, list.accountType);
    if (account) {
      // An account without dependent registrations is shown with an empty list, which keeps it
      // apart from the "No ... account found" line for a missing account.
      hvx::Value devices = hvx::Value(account->dependentRegistrations().value_or(hvx::Value::Array()));
      QLLog(OSLogHandleForRegistrationCategory("Syslens-oversized"), "%@ device list: %@", list.pushTopic,
            redactedDescription(devices));
    } else {
      QLLog(OSLogHandleForRegistrationCategory("Syslens"), "No %@ account found", list.pushTopic);
    }
  }
}

std::shared_ptr<HVXDaemon> HVXDAccountController::daemon() const {
  platform::assertMainQueue();
  // Asked for on every call and not stored, so the result can be null and may change between
  // calls.
  return HVXDaemon::sharedInstance();
}

std::shared_ptr<HVXDRegistrationListener> HVXDAccountController::registrationListener() const {
  platform::assertMainQueue();
  return HVXDRegistrationListener::sharedInstance();
}

std::string HVXDAccountController::description() const {
  platform::assertMainQueue();
  char text[96];
  // The counts are read straight from the indexes, so describing the registry doesn't load
  // accounts; before the load it reports what is indexed so far. snprintf cuts a text longer than
  // the buffer instead of writing past it.
  std::snprintf(text, sizeof text, "HVXDAccountController %p: %zu accounts, %zu enabled", static_cast<const void*>(this),
                indexes_.size(), indexes_.enabledUniqueIDs().size());
  return text;
}

// Calls the dependency each time without caching, so services added or removed later are seen.
// create has made sure the function is set.
HVXDAccountController::ServiceList HVXDAccountController::allServices() const { return dependencies_.allServices(); }

void HVXDAccountController::setStoreObserverForTesting(std::function<void(bool)> observer) {
  // Relies on init having created persistence_, which holds for a registry obtained from create.
  persistence_->setStoreObserver(std::move(observer));
}
}  // namespace hvx::accounts
