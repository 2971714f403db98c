#include "HVXAgent/accounts/HVXCurrentDevice.h"

#include <map>
#include <utility>

#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/guid/StringGUID.h"
#include "platform/keychain/CredentialStoreDamage.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::accounts {

namespace {

constexpr hvx::LogHandle kUniqueIDLog = OSLogHandleForHVXCategory("UniqueID");

// Default key source, used when create() gets none. The manager is looked up on each call and not
// kept; without one the answer is none.
std::optional<HVXCurrentDevice::Bytes> keyManagerClassKey(HVXCurrentDevice::EncryptionClass c) {
  std::shared_ptr<HVXVexloRegistrationKeyManager> manager = HVXVexloRegistrationKeyManager::sharedInstance();
  if (!manager) return std::nullopt;
  switch (c) {
    case HVXCurrentDevice::EncryptionClass::A: return manager->publicCryptoneDataToRegisterForClassA();
    case HVXCurrentDevice::EncryptionClass::C: return manager->publicCryptoneDataToRegisterForClassC();
    case HVXCurrentDevice::EncryptionClass::D: return manager->publicCryptoneDataToRegisterForClassD();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<HVXCurrentDevice> HVXCurrentDevice::create(std::shared_ptr<QLSystemMonitor> monitor,
                                                           ClassKeySource keys) {
  auto device = std::make_shared<HVXCurrentDevice>(PrivateTag{}, keys ? std::move(keys) : keyManagerClassKey);
  if (!monitor) monitor = QLSystemMonitor::sharedInstance();
  // Listening before the first read, so an unlock right after a failed read is not missed.
  if (monitor) {
    // Held weakly, so this object does not keep the monitor alive; the destructor locks it and
    // skips the removal if the monitor is gone.
    device->monitor_ = monitor;
    monitor->addListener(device);
    monitor->setWatchesDataProtectionLockState(true);
  }
  (void)device->deviceIdentifier();
  return device;
}

HVXCurrentDevice::HVXCurrentDevice(PrivateTag, ClassKeySource keys) : keys_(std::move(keys)) {}

HVXCurrentDevice::~HVXCurrentDevice() {
  // Removal goes by raw pointer because shared_from_this() no longer works once the destructor
  // runs.
  if (std::shared_ptr<QLSystemMonitor> monitor = monitor_.lock()) monitor->removeListener(this);
}

const char* HVXCurrentDevice::_deviceIdentifierKeychainID() { return "LocalDevice"; }

// Copies the shared pointer under the lock, so the string stays valid for the caller even if a
// regeneration swaps in another one right after.
HVXCurrentDevice::Identifier HVXCurrentDevice::localDeviceIdentifier() const {
  std::lock_guard<std::mutex> guard(identifierMutex_);
  return localDeviceIdentifier_;
}

void HVXCurrentDevice::setLocalDeviceIdentifier(Identifier identifier) {
  Identifier previous;  // released outside the lock
  std::lock_guard<std::mutex> guard(identifierMutex_);
  previous = std::exchange(localDeviceIdentifier_, std::move(identifier));
}

std::optional<std::string> HVXCurrentDevice::deviceIdentifier() {
  // Fast path without storeMutex_, so readers with a known identifier do not wait for a slow store
  // call.
  if (Identifier cached = localDeviceIdentifier()) return *cached;
  std::lock_guard<std::mutex> guard(storeMutex_);
  // Another caller may have loaded it while this one waited.
  Identifier identifier = localDeviceIdentifier();
  if (!identifier) identifier = loadLocked();
  if (!identifier) return std::nullopt;
  return *identifier;
}

HVXCurrentDevice::Identifier HVXCurrentDevice::loadLocked() {
  int32_t status = 0;
  std::optional<std::string> stored =
      QLGetKeychainAuthToken(kDeviceIdentifierKeychainService, _deviceIdentifierKeychainID(), &status);
  if (stored && !stored->empty()) {
    auto identifier = std::make_shared<const std::string>(std::move(*stored));
    QLLog("Loaded unique ID %@", *identifier);
    reportedUnreadable_ = false;
    setLocalDeviceIdentifier(identifier);
    return identifier;
  }
  // An empty item holds no identifier either; only a store that could not answer keeps its hands off.
  if (!stored && status != platform::statusCode(platform::KeychainStatus::itemNotFound)) {
    if (!reportedUnreadable_) {
      QLWarn("Could not read the unique ID (keychain status %d); asking again at unlock", status);
      reportedUnreadable_ = true;
    }
    return nullptr;
  }
  reportedUnreadable_ = false;
  auto identifier = std::make_shared<const std::string>(StringGUID());
  reportLostIdentifier(*identifier);
  setLocalDeviceIdentifier(identifier);
  storeLocked(*identifier);
  // Said once the write returned, so a process killed at this line has the identifier stored.
  QLLog("No unique ID found - generating new one %@", *identifier);
  return identifier;
}

void HVXCurrentDevice::reportLostIdentifier(const std::string& replacement) {
  // The identifier is the first item the daemon stores of its own, so other such items without
  // it mean the store lost it: registrations, peers and paired devices still name the old one.
  // The password manager's items (a user's sign-in) and the push connection's (its identity and
  // token) name no device and may well come first.
  const std::optional<std::map<std::string, int64_t>> counts = QLKeychainItemCountsByService();
  if (!counts) return;
  int64_t items = 0;
  for (const auto& [service, count] : *counts) {
    if (service != PXPasswordManager::kCredentialService && service != platform::CredentialPushIdentityStore::kService) {
      items += count;
    }
  }
  if (items == 0) return;
  const std::string finding = "the unique ID is missing while " + std::to_string(items) +
                              " other items are stored: the store lost it";
  QLWarn(kUniqueIDLog, "Error: credential store damaged: %@; the device takes the new unique ID %@", finding,
         replacement);
  platform::recordCredentialStoreDamage(finding + " (new unique ID " + replacement + ")");
}

void HVXCurrentDevice::storeLocked(const std::string& identifier) {
  int32_t status = 0;
  writePending_ = !QLSetKeychainAuthToken(identifier, kDeviceIdentifierKeychainService,
                                          _deviceIdentifierKeychainID(), &status);
  if (writePending_) {
    QLWarn("Could not store the unique ID %@ (keychain status %d); storing it again at unlock", identifier, status);
  }
}

void HVXCurrentDevice::regenerateDeviceIdentifier() {
  std::lock_guard<std::mutex> guard(storeMutex_);
  int32_t status = 0;
  if (!QLRemoveKeychainAuthToken(kDeviceIdentifierKeychainService, _deviceIdentifierKeychainID(), &status)) {
    QLWarn("Could not remove the unique ID (keychain status %d)", status);
  }
  // The new value replaces the old in one swap; the store write replaces the item either way.
  auto identifier = std::make_shared<const std::string>(StringGUID());
  setLocalDeviceIdentifier(identifier);
  reportedUnreadable_ = false;
  storeLocked(*identifier);
  QLLog(kUniqueIDLog, "Re-generated my uniqueID %@", *identifier);
}

void HVXCurrentDevice::retryAfterUnlock() {
  std::lock_guard<std::mutex> guard(storeMutex_);
  Identifier identifier = localDeviceIdentifier();
  // A known identifier with no pending write needs nothing, so the second of two unlock callbacks
  // in a row does no store work once the first has succeeded.
  if (!identifier) {
    (void)loadLocked();
  } else if (writePending_) {
    storeLocked(*identifier);
  }
}

void HVXCurrentDevice::systemDidLeaveFirstDataProtectionLock() { retryAfterUnlock(); }

void HVXCurrentDevice::systemDidLeaveDataProtectionLock() { retryAfterUnlock(); }

std::optional<HVXCurrentDevice::Bytes> HVXCurrentDevice::encryptionClassAKey() { return keys_(EncryptionClass::A); }

std::optional<HVXCurrentDevice::Bytes> HVXCurrentDevice::encryptionClassCKey() { return keys_(EncryptionClass::C); }

std::optional<HVXCurrentDevice::Bytes> HVXCurrentDevice::encryptionClassDKey() { return keys_(EncryptionClass::D); }

// Asks the key source afresh each time and stops at the first missing key, so the answer holds
// only for this moment.
bool HVXCurrentDevice::hasAllEncryptionKeys() {
  return encryptionClassAKey() && encryptionClassCKey() && encryptionClassDKey();
}

}  // namespace hvx::accounts
