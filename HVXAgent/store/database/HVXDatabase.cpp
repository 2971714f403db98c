#include "HVXAgent/store/database/HVXDatabase.h"

#include <array>

#include "HVXAgent/store/database/HVXDatabaseMigration.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/database/HVXMessageRecordClasses.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"

namespace {

// The wrapper's protection argument: the class itself, values above 2 counting as class C.
int protectionOf(uint32_t dataProtectionClass) {
  return dataProtectionClass < 3 ? static_cast<int>(dataProtectionClass) : 0;
}

TBLODatabaseSetup setupFor(uint32_t dataProtectionClass) {
  TBLODatabaseSetup setup;
  // Without a user directory the set-up gets an empty path rather than an error.
  setup.path = [dataProtectionClass] { return HVXDatabasePath(dataProtectionClass).value_or(std::filesystem::path()); };
  setup.createTables = hvx::store::createTables;
  setup.configureConnection = hvx::store::configureConnection;
  setup.canMigrate = hvx::store::canMigrate;
  setup.migrate = hvx::store::migrate;
  setup.schemaVersion = kHVXDatabaseSchemaVersion;
  setup.protection = protectionOf(dataProtectionClass);
  setup.registerClasses = [](TBLORecordStore& store) {
    TBLOThreadedRecordStoreRegisterClass(store, HVXIncomingMessageRecordClass());
    TBLOThreadedRecordStoreRegisterClass(store, HVXOutgoingMessageRecordClass());
  };
  return setup;
}

// The set-up of each class, made once (its path is read at each set-up, on the root of the time).
const TBLODatabaseSetup& setupOf(uint32_t dataProtectionClass) {
  static const std::array<TBLODatabaseSetup, 3> setups = {setupFor(0), setupFor(1), setupFor(2)};
  // at() throws std::out_of_range above 2; readyRecordStore gets here only once it holds a store
  // for the class.
  return setups.at(dataProtectionClass);
}

}  // namespace

TBLORecordStoreRef HVXDatabaseRecordStoreForDataProtectionClass(uint32_t dataProtectionClass) {
  std::shared_ptr<hvx::store::HVXDatabaseStoreTable> table = hvx::Instances::sharedInstance<hvx::store::HVXDatabaseStoreTable>();
  return table ? table->recordStoreForDataProtectionClass(dataProtectionClass) : nullptr;
}

bool HVXDatabaseEnsureSetup(uint32_t dataProtectionClass) {
  return hvx::store::readyRecordStore(dataProtectionClass) != nullptr;
}

std::optional<std::filesystem::path> HVXDatabasePath(uint32_t dataProtectionClass) {
  if (dataProtectionClass > kHVXDataProtectionClassD) return std::nullopt;
  std::optional<std::filesystem::path> home = TBLOGetMobileUserDirectory();
  if (!home) return std::nullopt;
  // Class D keeps the bare name; the other classes add theirs, so the three files can sit side by
  // side in one directory.
  const std::string file = dataProtectionClass == kHVXDataProtectionClassD
                               ? std::string("hvx.db")
                               : "hvx-" + HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass) + ".db";
  return (*home / "Library" / "Halvix" / file).lexically_normal();
}

int64_t HVXDatabaseSchemaVersion(uint32_t dataProtectionClass) {
  std::optional<std::filesystem::path> path = HVXDatabasePath(dataProtectionClass);
  // Reads the version from the file itself, with no set-up run, so asking does not start a
  // migration.
  return path ? TBLOSqliteUtilitiesGetSchemaVersionAtPath(*path) : 0;
}

void HVXDatabasePerformBlock(std::function<void()> block, bool waitUntilDone, uint32_t dataProtectionClass) {
  TBLOPerformBlock(HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass), std::move(block), waitUntilDone);
}

void HVXDatabasePerformBlockAfterDelay(std::function<void()> block, uint32_t dataProtectionClass, double seconds) {
  TBLOPerformBlockAfterDelay(HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass), std::move(block),
                             seconds);
}

void HVXDatabaseDeferUntilNextBlock(std::function<void()> work, uint32_t dataProtectionClass, double seconds) {
  TBLODeferUntilNextBlock(HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass), std::move(work), seconds);
}

void HVXDatabasePerformBlockBeforeDeferredWork(std::function<void()> block, uint32_t dataProtectionClass) {
  TBLOPerformBlockBeforeDeferredWork(HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass),
                                     std::move(block));
}

void HVXDatabaseSave(uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForRecordStore(
      [](TBLORecordStore& store) {
        // The save must come first, since the invalidation then drops the cached records. The
        // section runs this only when set-up has left a database open.
        TBLORecordSaveStore(store);
        TBLORecordStoreInvalidateCachesWithStore(store);
      },
      dataProtectionClass);
}

void HVXDatabaseClose(uint32_t dataProtectionClass) {
  QLLog(kHVXMessageStoreLog, "Saving database.");
  // The save runs set-up, so a closed database is opened here before it is torn down;
  // HVXDatabaseCloseOpenDatabases checks for an open one first to avoid that.
  HVXDatabaseSave(dataProtectionClass);
  TBLORecordStoreRef store = HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass);
  if (!store) return;
  QLLog(kHVXMessageStoreLog, "Destroying database.");
  TBLOThreadedRecordStoreTeardownDatabase(store);
  QLLog(kHVXMessageStoreLog, "Closed database.");
}

void HVXDatabaseCloseOpenDatabases() {
  std::shared_ptr<hvx::store::HVXDatabaseStoreTable> table = hvx::Instances::sharedInstance<hvx::store::HVXDatabaseStoreTable>();
  if (!table) return;
  for (uint32_t dataProtectionClass = 0; dataProtectionClass <= kHVXDataProtectionClassD; ++dataProtectionClass) {
    TBLORecordStoreRef store = table->existingRecordStore(dataProtectionClass);
    if (!store) continue;
    // The open check sits inside the block, so it sees the state left by blocks queued earlier.
    // The captured reference keeps the store alive until the block has run.
    TBLOPerformBlock(
        store,
        [store, dataProtectionClass] {
          if (TBLORecordStoreGetDatabase(store)) HVXDatabaseClose(dataProtectionClass);
        },
        true);
  }
}

void HVXDatabaseInvalidateCaches(uint32_t dataProtectionClass) {
  HVXDatabasePerformLockedSectionForRecordStoreWithoutInitialize(
      [](TBLORecordStore& store) { TBLORecordStoreInvalidateCachesWithStore(store); }, dataProtectionClass);
}

void HVXDatabaseSetDefaultPageCacheSize(int32_t pages) { TBLOSqliteSetDefaultPageCacheSize(pages); }

namespace hvx::store {

TBLORecordStoreRef readyRecordStore(uint32_t dataProtectionClass) {
  TBLORecordStoreRef store = HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass);
  if (!store) return nullptr;
  // Ownership comes before set-up, so the thread that opens the database already counts as an
  // owner. A failed set-up gives null, which makes the section templates skip their block.
  if (!store->currentThreadIsOwner()) TBLOThreadedRecordStoreOwnsCurrentThread(store, true);
  return TBLOThreadedRecordStoreEnsureDatabaseSetupWithProtection(store, setupOf(dataProtectionClass)) ? store : nullptr;
}

}  // namespace hvx::store
