#pragma once

#include <memory>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::store {

// Reads the row a handle names inside the class's section while holding the handle's lock (or,
// with `unlocked`, for callers already inside the section, neither), and hands its wrapper record
// to `read`. A missing handle is a warning naming `signature`; a row that went runs nothing.
template <typename HandleRef, typename Read>
void readThroughHandle(const HandleRef& handle, const TBLORecordClass& recordClass, const char* signature,
                       bool unlocked, uint32_t dataProtectionClass, Read&& read) {
  if (!handle) {
    QLWarn("NULL message passed to %s", signature);
    return;
  }
  auto fetch = [&] {
    HVXDatabasePerformUnlockedSectionForRecordStore(
        [&](TBLORecordStore& store) {
          TBLORecordRef record = TBLORecordStoreCopyInstanceOfClassWithUID(store, recordClass, handle->recordID);
          if (record) read(record);
        },
        dataProtectionClass);
  };
  if (unlocked) {
    HVXDatabasePerformUnlocked(fetch, dataProtectionClass);
  } else {
    HVXDatabasePerformLockedSectionUsingSpinLock(handle->lock, fetch, dataProtectionClass);
  }
}

// Adds `record` to the class's store and saves it, in one locked section: true when saved. After
// a save to a database, `savedLine` goes to the "QLDFindlume" category at debug level.
inline bool addAndSaveRecord(const TBLORecordRef& record, uint32_t dataProtectionClass, const char* savedLine) {
  static constexpr hvx::LogHandle kFindlumeLog = OSLogHandleForHVXCategory("QLDFindlume");
  bool saved = false;
  HVXDatabasePerformLockedSectionForRecordStore(
      [&](TBLORecordStore& store) {
        TBLORecordStoreAddRecord(store, record);
        saved = TBLORecordSaveStore(store);
        if (saved && store.database()) hvx::logDebug(kFindlumeLog, "%s", savedLine);
      },
      dataProtectionClass);
  return saved;
}

// A new handle for the row with that record ID, or null when the class's store has none.
template <typename Handle>
std::shared_ptr<Handle> handleForRecordID(const TBLORecordClass& recordClass, int64_t recordID,
                                          uint32_t dataProtectionClass) {
  std::shared_ptr<Handle> handle;
  HVXDatabasePerformUnlockedSectionForRecordStore(
      [&](TBLORecordStore& store) {
        if (TBLORecordStoreCopyInstanceOfClassWithUID(store, recordClass, recordID)) {
          handle = std::make_shared<Handle>(recordID);
        }
      },
      dataProtectionClass);
  return handle;
}

}  // namespace hvx::store
