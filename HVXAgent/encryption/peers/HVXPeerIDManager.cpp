// The manager's life: creation over its deliveries, the back-off report on bag loads and what
// the query queue reads of the device.
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"

#include <string>
#include <utility>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/delivery/api/PXMessageDelivery_DualMode.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/NetworkChangeNotifier.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::encryption {
namespace {

// Sets up and tears down the manager that looks up peers. The creation path picks two deliveries,
// hands them to the constructor, then subscribes to bag loads and switches on the system monitor.
// After that, a bag-load notification compares the server's back-off setting with the remembered
// flag and reports only a change. The remaining methods answer small questions: whether to force
// the cellular link, whether the device is still under its first lock, how a peer map is keyed and
// whether the caller is on the main queue.
constexpr std::string_view kLookupUserAgent = "com.vexlo.torvik-lookup";

}  // namespace

std::shared_ptr<HVXPeerIDManager> HVXPeerIDManager::create() {
  // Queries go through the dual-mode delivery (HTTP or the push channel); a program that
  // installs none gets an HTTP delivery in its place. Either sends the six queries the queue
  // lets out at once.
  std::shared_ptr<PXMessageDelivery> queries = PXMessageDelivery_DualMode::initWithPreferedType(0);
  if (!queries) queries = PXMessageDelivery::newHTTPMessageDelivery();
  // The limit matches the threshold at which the queue stops dequeuing, so the delivery does not
  // hold back a query that the queue has already let out.
  queries->setMaxConcurrentMessages(static_cast<int64_t>(kMaxInFlightQueries));
  // The plain delivery is a separate object even when the fallback above also produced an HTTP
  // one, so the limit set on the query delivery does not apply to it.
  return initWithMessageDeliveryDualMessageDelivery(PXMessageDelivery::newHTTPMessageDelivery(), std::move(queries));
}

std::shared_ptr<HVXPeerIDManager> HVXPeerIDManager::initWithMessageDeliveryDualMessageDelivery(
    std::shared_ptr<PXMessageDelivery> delivery, std::shared_ptr<PXMessageDelivery> dualDelivery) {
  // The constructor is public only so that make_shared can reach it; the private tag keeps outside
  // code from calling it.
  auto manager = std::make_shared<HVXPeerIDManager>(PrivateTag{}, std::move(delivery), std::move(dualDelivery));
  // The observer needs a weak pointer, which exists only once make_shared has returned, so
  // registration happens here and not in the constructor. It also keeps the subscription from
  // extending the manager's life.
  std::weak_ptr<HVXPeerIDManager> weak = manager;
  // Delivery on the main queue is required, because _bagLoaded asserts it.
  manager->bagObserver_ = platform::NotificationCenter::defaultCenter().addObserver<HVXPeerIDManager>(
      weak, std::string(HVXServerBagFinishedLoadingNotification), {}, platform::Queue::main(),
      [](HVXPeerIDManager& self, const platform::Notification& note) { self._bagLoaded(note); });
  if (std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance()) {
    monitor->setActive(true);
    monitor->setWatchesDataProtectionLockState(true);
  }
  return manager;
}

HVXPeerIDManager::HVXPeerIDManager(PrivateTag, std::shared_ptr<PXMessageDelivery> delivery,
                                   std::shared_ptr<PXMessageDelivery> dualDelivery)
    : dualInterfaceidQueryMessageDelivery_(std::move(dualDelivery)), idQueryMessageDelivery_(std::move(delivery)) {
  // Either delivery may be null, so each is checked before use here and in the destructor.
  if (idQueryMessageDelivery_) idQueryMessageDelivery_->setUserAgent(std::string(kLookupUserAgent));
  if (dualInterfaceidQueryMessageDelivery_) dualInterfaceidQueryMessageDelivery_->setUserAgent(std::string(kLookupUserAgent));
  pushHandler_ = HVXPushHandler::sharedInstanceWithPortName(std::string(core::kHVXDaemonPushPortName));
  // Reading the mode now gives the first bag load a baseline, so that load reports only a real
  // change.
  isInServerBackoffMode_ = isServerBackoffModeActive();
}

HVXPeerIDManager::~HVXPeerIDManager() {
  platform::NotificationCenter::defaultCenter().removeObserver(bagObserver_);
  if (idQueryMessageDelivery_) idQueryMessageDelivery_->invalidate();
  if (dualInterfaceidQueryMessageDelivery_) dualInterfaceidQueryMessageDelivery_->invalidate();
}

// Both conditions must hold, and a missing device or network singleton counts as no.
bool HVXPeerIDManager::_shouldForceCelluarQueries() const {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  std::shared_ptr<NetworkChangeNotifier> network = NetworkChangeNotifier::sharedInstance();
  return device && device->wantsForcedCelluarQueries() && network &&
         network->linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeCellular) != 0;
}

void HVXPeerIDManager::_bagLoaded(const platform::Notification&) {
  assertMainQueue();
  const bool backoff = isServerBackoffModeActive();
  // Only a change gets through. With the flag at NO, a load that reads YES logs "entered", further
  // loads reading YES stop here, and the next NO logs "left".
  if (backoff == isInServerBackoffMode_) return;
  isInServerBackoffMode_ = backoff;
  QLLog(kPeerLookupLog, "Bag loaded notification! Is in backoff mode changed to %@", backoff ? "YES" : "NO");
  HVXRegistrationLogEvent(false, "Qalmo Debilitated Mode",
                          std::string("Qalmo server has ") + (backoff ? "entered" : "left") + " debilitated mode.",
                          1073);
}

bool HVXPeerIDManager::_isUnderFirstDataProtectionLock() const {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // Without a monitor the device counts as not under its first lock.
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

void HVXPeerIDManager::_save() {
  std::lock_guard guard(lock_);
  QLLog(kPeerLookupLog, "Saving store: %@", "HVXPeerIDManager");
  // The check affects only what is logged; neither outcome stores the cache.
  if (_isUnderFirstDataProtectionLock()) {
    QLLog(kPeerLookupLog, "We need a keychain migration, not saving anything");
  }
}

std::string HVXPeerIDManager::peerMapKey(std::string_view service, std::string_view fromURI) {
  std::string key;
  key.reserve(service.size() + 1 + fromURI.size());
  // Service "a.b" and sender "x:y" give "a.b,x:y", 3 + 1 + 3 = 7 characters as reserved. Neither
  // part is normalised, so senders that differ only in letter case get separate peer maps.
  key.append(service).append(1, ',').append(fromURI);
  return key;
}

void HVXPeerIDManager::assertMainQueue() const {
  // Without a queue controller the check is skipped.
  if (std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance()) {
    queues->assertRunningOnMain();
  }
}

}  // namespace hvx::encryption
