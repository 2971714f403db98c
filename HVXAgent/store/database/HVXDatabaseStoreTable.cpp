/*
 * Hands out one threaded record store per data-protection class, building each on first request
 * and keeping it in a map keyed by the class's name. Lookup, lock-state check and creation happen
 * under one mutex, so two threads asking at once get the same store. An existing store is returned
 * before the lock state is looked at.
 */
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"

#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/QLLog.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kDataProtectionClassLog = OSLogHandleForRegistrationCategory("DataProtectionClass");

}  // namespace

HVXDatabaseStoreTable::HVXDatabaseStoreTable(MonitorSource monitor)
    : monitor_(monitor ? std::move(monitor) : MonitorSource(&QLSystemMonitor::sharedInstance)) {}

HVXDatabaseStoreTable::~HVXDatabaseStoreTable() = default;

TBLORecordStoreRef HVXDatabaseStoreTable::recordStoreForDataProtectionClass(uint32_t dataProtectionClass) {
  if (dataProtectionClass > kHVXDataProtectionClassD) return nullptr;
  const std::string name = HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto found = stores_.find(name); found != stores_.end()) return found->second;
  // A refusal below leaves no entry in the map, so a later call asks the monitor again and can
  // succeed after an unlock.
  if (dataProtectionClass != kHVXDataProtectionClassD) {
    std::shared_ptr<QLSystemMonitor> monitor = monitor_();
    if (!monitor) return nullptr;
    if (dataProtectionClass == kHVXDataProtectionClassA && monitor->isUnderDataProtectionLock()) return nullptr;
    if (dataProtectionClass == kHVXDataProtectionClassC && monitor->isUnderFirstDataProtectionLock()) return nullptr;
  }
  TBLORecordStoreRef store = TBLOCreateThreadedRecordStore("HVXMessageStore-" + name);
  stores_.emplace(name, store);
  // The mutex is already held and is not recursive, so describeLocked() is used here;
  // description() would lock it a second time.
  QLLog(kDataProtectionClassLog, "SharedMessage store %@", describeLocked());
  return store;
}

TBLORecordStoreRef HVXDatabaseStoreTable::existingRecordStore(uint32_t dataProtectionClass) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = stores_.find(HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass));
  return found == stores_.end() ? nullptr : found->second;
}

std::string HVXDatabaseStoreTable::description() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return describeLocked();
}

std::string HVXDatabaseStoreTable::describeLocked() const {
  std::string table = "{";
  for (const auto& [key, value] : stores_) table += key + " = " + value->name() + "; ";
  return table + "}";
}

}  // namespace hvx::store
