/*
 * Carries out what the pairing manager asks of the rest of the daemon, by passing its calls on to
 * shared instances, the keychain, the preferences or a one-off credentials client. The adapter
 * holds no state of its own, so it sets no order between calls. The calls on the key manager go
 * through pairingKeyManager, which asks for this device's identifier first; a new one must take
 * the same path. Where an instance is null the caller gets a fixed fallback, such as no key or
 * false, except that the two secure-storage questions then answer true.
 */
#include "HVXAgent/entry/PairingManagerNeighboursAdapter.h"

#include <memory>
#include <utility>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/core/api/HVXDevicePropertiesStateNotifier.h"
#include "HVXAgent/pairing/HVXPairingManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLDeviceSupport.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/foundation/HVXRemoteCredentialAgentClient.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::entry {
namespace {

constexpr const char* kPairingPrefsDomain = "com.vexlo.hvx";
constexpr const char* kPairingPipePeripheralKey = "PipePeripheralUUID";
constexpr int64_t kPairingFlagProtectionClassA = 1;

// Built once, on first use, and returned by reference, so the three flag-item calls share one
// string that lives until the process ends.
const std::string& pairingFlagService() {
  static const std::string service(HVXKeychainServiceName);
  return service;
}

// The key manager, once this device's unique ID exists: the unique ID is the first item a device
// stores (a store holding other items without it reads as one that lost it), and the key
// manager's first load stores the class identities.
std::shared_ptr<HVXVexloRegistrationKeyManager> pairingKeyManager() {
  // Called for its effect, so the result is dropped. It has to come before the key manager is
  // fetched, or the class identities could be stored ahead of the unique ID.
  if (auto device = ::HVXCurrentDevice::sharedInstance()) (void)device->deviceIdentifier();
  return HVXVexloRegistrationKeyManager::sharedInstance();
}

}  // namespace

// With no key manager the answer is true, the opposite of the other fallbacks: there are no keys
// here that could still need moving. The class C question below follows the same rule.
bool PairingManagerNeighboursAdapter::isUsingSecureStorageForClassA() {
  auto keys = pairingKeyManager();
  return !keys || keys->isUsingSecureStorageForClassA();
}
bool PairingManagerNeighboursAdapter::isUsingSecureStorageForClassC() {
  auto keys = pairingKeyManager();
  return !keys || keys->isUsingSecureStorageForClassC();
}
// False covers both a missing key manager and a migration that the key manager reports as not
// done; the caller cannot tell the two apart.
bool PairingManagerNeighboursAdapter::migrateToSecureStorageForClassA() {
  auto keys = pairingKeyManager();
  return keys && keys->migrateToSecureStorageForClassA();
}
bool PairingManagerNeighboursAdapter::migrateToSecureStorageForClassC() {
  auto keys = pairingKeyManager();
  return keys && keys->migrateToSecureStorageForClassC();
}
// Returns nothing, so a caller is not told when there was no key manager to regenerate the
// identities.
void PairingManagerNeighboursAdapter::regeneratePairingIdentitiesIncludingClassD(bool includeClassD) {
  if (auto keys = pairingKeyManager()) {
    keys->regeneratePairingIdentitiesIncludingClassD(includeClassD);
  }
}

// A missing monitor reads as unlocked, here and in the first-lock question below, so callers go on
// to try their keychain work and must rely on its status for the outcome.
bool PairingManagerNeighboursAdapter::isUnderDataProtectionLock() {
  auto monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isUnderDataProtectionLock();
}
bool PairingManagerNeighboursAdapter::isUnderFirstDataProtectionLock() {
  auto monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

// Read, write and remove name the same service and account. Change one and the others must follow,
// or a flag that was written would no longer be found or removed. The keychain's own status goes
// back through the pointer, beside the bool.
bool PairingManagerNeighboursAdapter::readRegenerationFlagItem(std::vector<uint8_t>* data, int32_t* status) {
  return QLGetKeychainData(data, pairingFlagService(), hvx::pairing::kHVXHasRegeneratedSecuredEncryptionKeysAccount,
                           std::nullopt, status);
}
// The write is the one call of the three that passes a protection class, so the choice made here
// governs the stored item.
bool PairingManagerNeighboursAdapter::writeRegenerationFlagItem(const std::vector<uint8_t>& data, int32_t* status) {
  return QLSetKeychainDataWithProtection(data, pairingFlagService(),
                                         hvx::pairing::kHVXHasRegeneratedSecuredEncryptionKeysAccount, std::nullopt, 0,
                                         kPairingFlagProtectionClassA, status);
}
bool PairingManagerNeighboursAdapter::removeRegenerationFlagItem(int32_t* status) {
  return QLRemoveKeychainData(pairingFlagService(), hvx::pairing::kHVXHasRegeneratedSecuredEncryptionKeysAccount,
                              status);
}

// Goes straight to the current device and not through pairingKeyManager, as do the key getters
// below. None stands both for no current device and for a device that has no value to give.
std::optional<std::string> PairingManagerNeighboursAdapter::deviceIdentifier() {
  auto device = ::HVXCurrentDevice::sharedInstance();
  return device ? device->deviceIdentifier() : std::nullopt;
}
std::optional<std::vector<uint8_t>> PairingManagerNeighboursAdapter::encryptionClassAKey() {
  auto device = ::HVXCurrentDevice::sharedInstance();
  return device ? device->encryptionClassAKey() : std::nullopt;
}
std::optional<std::vector<uint8_t>> PairingManagerNeighboursAdapter::encryptionClassCKey() {
  auto device = ::HVXCurrentDevice::sharedInstance();
  return device ? device->encryptionClassCKey() : std::nullopt;
}
std::optional<std::vector<uint8_t>> PairingManagerNeighboursAdapter::encryptionClassDKey() {
  auto device = ::HVXCurrentDevice::sharedInstance();
  return device ? device->encryptionClassDKey() : std::nullopt;
}
// Asks the device itself instead of combining the three getters above, so the meaning of "all" is
// decided there.
bool PairingManagerNeighboursAdapter::hasAllEncryptionKeys() {
  auto device = ::HVXCurrentDevice::sharedInstance();
  return device && device->hasAllEncryptionKeys();
}

// Gathers the facts from two sources. When PXDeviceSupport is missing, its fields keep the
// defaults of LocalDeviceFacts and the struct is still returned, so a caller cannot take a default
// as proof that the device lacks a feature.
hvx::pairing::LocalDeviceFacts PairingManagerNeighboursAdapter::localDeviceFacts() {
  hvx::pairing::LocalDeviceFacts facts;
  if (auto support = PXDeviceSupport::sharedInstance()) {
    facts.deviceName = support->deviceName();
    facts.model = support->model();
    facts.supportsVexloPay = support->supportsVexloPay();
    facts.supportsHandoff = support->supportsHandoff();
    facts.supportsTethering = support->supportsTethering();
    facts.supportsSMS = support->supportsSMS();
    facts.supportsMMS = support->supportsMMS();
    facts.isTelephonyDevice = support->isTelephonyDevice();
    facts.deviceColor = support->deviceColor();
    facts.enclosureColor = support->enclosureColor();
  }
  // These come from static QLDeviceSupport calls, so they stand outside the check above and are
  // filled in even without a PXDeviceSupport.
  facts.productBuildVersion = QLDeviceSupport::productBuildVersion();
  facts.productName = QLDeviceSupport::productName();
  facts.productVersion = QLDeviceSupport::productVersion();
  return facts;
}

std::optional<std::string> PairingManagerNeighboursAdapter::pipePeripheralUUID() {
  std::optional<hvx::Value> value = QLGetDomainValueForKey(kPairingPrefsDomain, kPairingPipePeripheralKey);
  // A missing preference and one that holds something other than a string both read as no
  // peripheral. The value is tested before stringValue is called on it, and the pointer before it
  // is followed.
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}
void PairingManagerNeighboursAdapter::setPipePeripheralUUID(const std::string& uuid) {
  (void)QLSetDomainValueForKey(kPairingPrefsDomain, kPairingPipePeripheralKey, hvx::Value(uuid));
}

void PairingManagerNeighboursAdapter::resumeSessionNegotiation() {
  if (auto otr = ::HVXOTRController::sharedInstance()) otr->resumeSessionNegotiation();
}
void PairingManagerNeighboursAdapter::removeSessionKeyForToken(const std::string& token) {
  if (auto storage = ::HVXOTRKeyStorage::sharedInstance()) storage->removeSessionKeyForToken(token);
}
// The flag tells the controller whether the paired device asked for the suspension; it is passed
// on unchanged, and without a controller nothing is suspended.
void PairingManagerNeighboursAdapter::suspendSessionNegotiationAskedByPairedDevice(const std::string& token,
                                                                                   bool askedByPairedDevice) {
  if (auto otr = ::HVXOTRController::sharedInstance()) {
    otr->suspendSessionNegotiationAskedByPairedDevice(token, askedByPairedDevice);
  }
}
void PairingManagerNeighboursAdapter::setPendingCloudFlagOnDefaultPeer() {
  if (auto delivery = ::HVXUTunDeliveryController::sharedInstance()) delivery->setPendingCloudFlagOnDefaultPeer();
}
void PairingManagerNeighboursAdapter::updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) {
  if (auto notifier = ::HVXDevicePropertiesStateNotifier::sharedInstance()) {
    notifier->updateStateForDeviceWithUniqueID(deviceUniqueID);
  }
}

void PairingManagerNeighboursAdapter::sendLocalDeviceInfoRequest() {
  // The request goes to the credentials agent; the credential lives until its completion.
  std::shared_ptr<HVXRemoteCredentialAgentClient> credential = HVXRemoteCredentialAgentClient::create();
  // Set before the request goes out, so that the wish for retries is in place when sending starts.
  credential->setWantsRetries(true);
  // The block's copy of the pointer keeps the client alive after this method returns. Resetting it
  // on completion ends that hold, even if the client itself still keeps the block. The lambda is
  // mutable because reset changes the captured copy, and the bool it receives is ignored.
  credential->sendHVXLocalDeviceInfoRequestWithCompletionBlock([credential](bool) mutable { credential.reset(); });
}

}  // namespace hvx::entry
