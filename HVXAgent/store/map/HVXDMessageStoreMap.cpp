/*
 * Creates the message stores lazily, one per data protection class, and keeps them in
 * messageStores_ under mutex_. A request refused because of the device, the lock state or a
 * missing record store gives null and leaves no trace, so the same request can succeed later, for
 * example after an unlock. Lists of stores are handed out as snapshots, which lets callers work on
 * them without holding the mutex.
 */
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"

#include "HVXAgent/store/database/HVXDatabase.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/QLLog.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kDataProtectionClassLog = OSLogHandleForHVXCategory("DataProtectionClass");

}  // namespace

std::shared_ptr<HVXDMessageStoreMap> HVXDMessageStoreMap::create(Sources sources) {
  auto map = std::make_shared<HVXDMessageStoreMap>(std::move(sources));
  // The results are ignored: a class refused now is simply absent until a later request makes it.
  for (uint32_t dataProtectionClass : {kHVXDataProtectionClassA, kHVXDataProtectionClassC, kHVXDataProtectionClassD}) {
    map->getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
  }
  return map;
}

HVXDMessageStoreMap::HVXDMessageStoreMap(Sources sources) : sources_(std::move(sources)) {
  // Filled in only where the caller gave nothing, so both functions can be called without a check
  // from here on.
  if (!sources_.monitor) sources_.monitor = &QLSystemMonitor::sharedInstance;
  if (!sources_.supportsHandoff) {
    sources_.supportsHandoff = [] {
      std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
      return device && device->supportsHandoff();
    };
  }
}

std::shared_ptr<::HVXDMessageStore> HVXDMessageStoreMap::getOrCreateMessageStoreForDataProtectionClass(
    uint32_t dataProtectionClass) {
  if (dataProtectionClass > kHVXDataProtectionClassD) return nullptr;
  // Without handoff support only class D has a store.
  if (dataProtectionClass != kHVXDataProtectionClassD && !sources_.supportsHandoff()) return nullptr;
  const std::string key = HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<QLSystemMonitor> monitor = sources_.monitor();
  // The lock state governs creation only: a store made earlier is returned even while the device
  // is locked.
  if (auto found = messageStores_.find(key); found != messageStores_.end()) return found->second;
  // Without a monitor the lock state is unknown: only class D is made.
  const bool locked = !monitor || monitor->isUnderDataProtectionLock();
  // Locked again after a first unlock, class A is refused while C and D can be made; before the
  // first unlock C is refused as well.
  const bool beforeFirstUnlock = !monitor || monitor->isUnderFirstDataProtectionLock();
  if ((dataProtectionClass == kHVXDataProtectionClassA && locked) ||
      (dataProtectionClass != kHVXDataProtectionClassD && beforeFirstUnlock)) {
    return nullptr;
  }
  if (!HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass)) return nullptr;
  std::shared_ptr<HVXDMessageStore> store = HVXDMessageStore::create(dataProtectionClass, monitor);
  // Done before the store enters the map and with mutex_ held, so it must not call back into this
  // map, whose mutex is not recursive.
  store->performInitialHousekeeping();
  messageStores_.emplace(key, store);
  QLLog(kDataProtectionClassLog, "Message store map %@", describeLocked());
  return store;
}

std::vector<std::shared_ptr<::HVXDMessageStore>> HVXDMessageStoreMap::messageStores() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::shared_ptr<::HVXDMessageStore>> stores;
  for (const auto& entry : messageStores_) stores.push_back(entry.second);
  return stores;
}

// The same snapshot with the concrete type, for the sweep, which then waits on the stores without
// holding mutex_.
std::vector<std::shared_ptr<HVXDMessageStore>> HVXDMessageStoreMap::concreteStores() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::shared_ptr<HVXDMessageStore>> stores;
  for (const auto& entry : messageStores_) stores.push_back(entry.second);
  return stores;
}

// The caller holds mutex_; locking here again would deadlock. An empty map gives "{}".
std::string HVXDMessageStoreMap::describeLocked() const {
  std::string text = "{";
  for (const auto& entry : messageStores_) {
    text += entry.first + " = <HVXDMessageStore " + entry.first + ">; ";
  }
  return text + "}";
}

}  // namespace hvx::store
