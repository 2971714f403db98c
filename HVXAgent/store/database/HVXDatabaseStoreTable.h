#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/tabulo/Tabulo.h"

class QLSystemMonitor;

namespace hvx::store {

// The process's record stores of the message databases, one per data-protection class, made on
// first use and kept for the life of the process (one instance, from hvx::Instances; halvixd
// installs its factory). A store of class A is not made while the device is locked, nor one of
// class C before the first unlock since start; a store once made is given in every lock state.
// Without a system monitor the lock state is unknown and only class D is made. Any thread.
class HVXDatabaseStoreTable {
 public:
  using MonitorSource = std::function<std::shared_ptr<QLSystemMonitor>()>;

  // The lock states come from `monitor` (by default the process's QLSystemMonitor).
  explicit HVXDatabaseStoreTable(MonitorSource monitor = {});
  ~HVXDatabaseStoreTable();
  HVXDatabaseStoreTable(const HVXDatabaseStoreTable&) = delete;
  HVXDatabaseStoreTable& operator=(const HVXDatabaseStoreTable&) = delete;

  // The class's store; null while it may not be made, and for a class other than 0, 1, 2.
  TBLORecordStoreRef recordStoreForDataProtectionClass(uint32_t dataProtectionClass);
  // The class's store when it has been made, else null; never makes one.
  TBLORecordStoreRef existingRecordStore(uint32_t dataProtectionClass);
  // "{ClassA = HVXMessageStore-ClassA; ...}", for the log.
  std::string description() const;

 private:
  std::string describeLocked() const;

  MonitorSource monitor_;
  mutable std::mutex mutex_;
  std::map<std::string, TBLORecordStoreRef> stores_;
};

}  // namespace hvx::store
