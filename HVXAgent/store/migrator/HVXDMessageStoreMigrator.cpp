/*
 * Brings a data protection class's message database up to migration version 100, marking messages
 * with the paired device's ID on the way. create() runs the check for three classes before handing
 * the migrator out, and migrateClassA and migrateClassC repeat the same check for their class on
 * demand. The version is read from and written to the database itself, so a repeated check on a
 * migrated store ends at the comparison and changes nothing.
 */
#include "HVXAgent/store/migrator/HVXDMessageStoreMigrator.h"

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/QLLog.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kLiveMigrationLog = OSLogHandleForHVXCategory("LiveMigration");
constexpr uint32_t kAdHocServiceTypeOfPairedDeviceMessages = 2;

}  // namespace

std::shared_ptr<HVXDMessageStoreMigrator> HVXDMessageStoreMigrator::create() {
  auto migrator = std::make_shared<HVXDMessageStoreMigrator>();
  for (uint32_t dataProtectionClass : {kHVXDataProtectionClassD, kHVXDataProtectionClassA, kHVXDataProtectionClassC}) {
    migrator->checkAndUpdateDBIfRequiredForClass(dataProtectionClass);
  }
  return migrator;
}

void HVXDMessageStoreMigrator::migrateClassA() { checkAndUpdateDBIfRequiredForClass(kHVXDataProtectionClassA); }

void HVXDMessageStoreMigrator::migrateClassC() { checkAndUpdateDBIfRequiredForClass(kHVXDataProtectionClassC); }

void HVXDMessageStoreMigrator::checkAndUpdateDBIfRequiredForClass(uint32_t dataProtectionClass) {
  std::shared_ptr<::HVXDMessageStore> store = ::HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
  const int32_t version = store ? store->internalMigrationVersionOnDatabase() : 0;
  if (version == kCurrentVersion) {
    QLLog(kLiveMigrationLog, "DB version up to date");
    return;
  }
  // A newer database is left as it is: 101 would stay 101 and not be set back to 100.
  if (version > kCurrentVersion) return;
  std::vector<std::string> accounts;
  if (std::shared_ptr<HVXDAccountController> controller = HVXDAccountController::sharedInstance()) {
    accounts = controller->accountsOfAdHocType(kAdHocServiceTypeOfPairedDeviceMessages);
  }
  std::optional<std::string> device;
  if (std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance()) {
    device = pairing->pairedDeviceUniqueID();
  }
  if (store) {
    // Marking comes before the version write. In the other order, a stop between the two would
    // leave messages unmarked and later checks would skip them.
    store->markLocalDestinationDeviceUUIDForAccountsDeviceUUID(accounts, device);
    store->updateInternalMigrationVersionOnDatabaseWithValue(kCurrentVersion);
  }
  QLLog(kLiveMigrationLog, "Updated DB to version 100");
}

}  // namespace hvx::store
