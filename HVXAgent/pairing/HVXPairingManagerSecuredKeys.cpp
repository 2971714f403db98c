// The pairing manager's second half: this device's device info for the paired device, and the
// care of the secured (class A and C) keys: migration, the one regeneration and its flag item.
#include <string>
#include <utility>

#include "HVXAgent/pairing/HVXPairingManager.h"
#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/Logging.h"

namespace hvx::pairing {
namespace {

// Builds the description of this device that is sent to the paired device, and moves the class A
// and C keys through migration and regeneration. A gathering is either answered at once or parked
// in block_, the slot shared by the gathering, key-save and unlock paths. Saved class keys, a
// finished regeneration or the finding that none is needed run the parked gathering again from the
// start, so it may park once more. Unlocking drives the key work in a fixed order: migrate, clear
// a pending reset, regenerate, then resume session negotiation. Whether regeneration is due
// follows from the stored mark, the paired device's capability flags and the lock state, in that
// order.
constexpr hvx::LogHandle kSecuredKeysLog = OSLogHandleForRegistrationCategory("PairingManager");
constexpr hvx::LogHandle kSecuredKeysWarningLog = OSLogHandleForRegistrationCategory("Warning");
// This status is a definite answer that no mark is stored, so it counts as "not regenerated".
// Other read errors leave the state unknown.
constexpr int32_t kSecuredKeysItemNotFound = -25300;

// An absent value leaves its key out of the dictionary, but an empty byte vector is still stored.
// That is why securedKeysHasBytes tests for emptiness as well as presence.
void securedKeysSetBytes(hvx::ValueDictionary& dictionary, std::string_view key,
                         const std::optional<std::vector<uint8_t>>& bytes) {
  if (bytes) dictionary.set(std::string(key), hvx::Value(hvx::Data(*bytes)));
}
void securedKeysSetText(hvx::ValueDictionary& dictionary, std::string_view key, const std::optional<std::string>& text) {
  if (text) dictionary.set(std::string(key), hvx::Value(*text));
}
// Flags travel as the text "1" or "0" and are written even when false, so a reader can tell "not
// supported" from an entry that was never sent.
void securedKeysSetFlag(hvx::ValueDictionary& dictionary, std::string_view key, bool flag) {
  dictionary.set(std::string(key), hvx::Value(std::string(flag ? "1" : "0")));
}
// A key counts as present when the entry exists, holds data and has at least one byte. The three
// tests must stay in this order, since each one dereferences what the one before it checked.
bool securedKeysHasBytes(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value && value->dataValue() && !value->dataValue()->empty();
}

}  // namespace

hvx::ValueDictionary HVXPairingManager::_localDevicePrivateData() {
  LocalDeviceFacts facts = options_.neighbours->localDeviceFacts();
  hvx::ValueDictionary data;
  data.set(std::string(HVXPrivateDeviceDataVersion), hvx::Value(std::to_string(HVXPrivateDeviceDataVersionNumber())));
  securedKeysSetFlag(data, HVXPrivateDeviceDataSupportsVexloPay, facts.supportsVexloPay);
  securedKeysSetFlag(data, HVXPrivateDeviceDataSupportsHandoff, facts.supportsHandoff);
  securedKeysSetFlag(data, HVXPrivateDeviceDataSupportsTethering, facts.supportsTethering);
  securedKeysSetFlag(data, HVXPrivateDeviceDataSupportsSMSRelay, facts.supportsSMS);
  securedKeysSetFlag(data, HVXPrivateDeviceDataSupportsMMSRelay, facts.supportsMMS);
  securedKeysSetFlag(data, HVXPrivateDeviceDataSupportsPhoneCalls, facts.isTelephonyDevice);
  securedKeysSetText(data, HVXPrivateDeviceDataProductBuildVersion, facts.productBuildVersion);
  securedKeysSetText(data, HVXPrivateDeviceDataProductName, facts.productName);
  securedKeysSetText(data, HVXPrivateDeviceDataProductVersion, facts.productVersion);
  securedKeysSetText(data, HVXPrivateDeviceDataColor, facts.deviceColor);
  securedKeysSetText(data, HVXPrivateDeviceDataEnclosureColor, facts.enclosureColor);
  return data;
}

// Reads the keys and facts afresh on each call instead of caching them, which lets a gathering
// that is run again pick up keys saved since its first attempt. Missing keys are left out rather
// than reported as an error, so callers must check for them.
hvx::ValueDictionary HVXPairingManager::localDevice() {
  hvx::logDefault(kSecuredKeysLog, "%s", __func__);
  PairingManagerNeighbours& neighbours = *options_.neighbours;
  hvx::ValueDictionary device;
  securedKeysSetText(device, HVXDevicePropertyIdentifier, neighbours.deviceIdentifier());
  securedKeysSetBytes(device, HVXDevicePropertyEncryptionClassAKey, neighbours.encryptionClassAKey());
  securedKeysSetBytes(device, HVXDevicePropertyEncryptionClassCKey, neighbours.encryptionClassCKey());
  // The class D key goes under the plain encryption key property, without a class in its name. The
  // gathering below looks it up under the same property.
  securedKeysSetBytes(device, HVXDevicePropertyEncryptionKey, neighbours.encryptionClassDKey());
  device.set(std::string(HVXDevicePropertyPrivateDeviceData), hvx::Value(_localDevicePrivateData()));
  LocalDeviceFacts facts = neighbours.localDeviceFacts();
  securedKeysSetText(device, HVXDevicePropertyName, facts.deviceName);
  securedKeysSetText(device, HVXDevicePropertyHardwareVersion, facts.model);
  return device;
}

// Answers with the device info when it is ready, otherwise parks the completion in block_. An
// empty completion is dropped before any work, so it cannot displace a gathering that is already
// waiting.
void HVXPairingManager::gatherLocalDeviceInfoWithCompletionBlock(GatherCompletion completion) {
  if (!completion) return;
  // The key checks below run on this same snapshot that is later sent, so what was checked and
  // what is delivered cannot differ.
  hvx::ValueDictionary local = localDevice();
  const bool hasA = securedKeysHasBytes(local, HVXDevicePropertyEncryptionClassAKey);
  const bool hasC = securedKeysHasBytes(local, HVXDevicePropertyEncryptionClassCKey);
  const bool hasD = securedKeysHasBytes(local, HVXDevicePropertyEncryptionKey);
  const bool theirKeysMissing =
      !(pairedDevicePublicKey() && pairedDevicePublicClassAKey() && pairedDevicePublicClassCKey());
  // This query can have a side effect: with a reset pending, it tries to remove the stored mark.
  const HVXSecuredKeyRegenerationStatus status =
      _statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(_pairedDeviceCapabilityFlags());
  const bool mineComplete = hasA && hasC && hasD;
  const bool hasFlags = _hasPairedDeviceCapabilityFlags();
  // The separate test for flags matters because unknown flags read as 0. With no mark stored, 0 &
  // 0x20 is 0, which looks like a device without regeneration support and gives "unnecessary", so
  // the old keys would be sent before the other side's abilities are known.
  if (status == kRegenerationUnnecessary && mineComplete && hasFlags) {
    hvx::logDefault(kSecuredKeysLog, "We have all the encryption keys, sending device info back");
    completion(std::move(local));
    // Their missing keys do not hold back our answer. The completion runs first and the request
    // for their info follows with no delay.
    if (theirKeysMissing) {
      hvx::logDefault(kSecuredKeysLog, "We're missing their keys but we sent our keys, requesting...");
      _requestPairedDeviceInfoAfterDelay(0);
    }
    return;
  }
  const bool locked = options_.neighbours->isUnderDataProtectionLock();
  const bool firstLocked = options_.neighbours->isUnderFirstDataProtectionLock();
  hvx::logDefault(kSecuredKeysLog,
                  "We're missing some keys (A: %@) (C: %@) (D: %@) (locked: %@) (firstLocked: %@) "
                  "(isWaitingForCapabilityFlags: %@) (mightNeedToRegenerateMyKeys: %@)",
                  hasA, hasC, hasD, locked, firstLocked, !hasFlags, status != kRegenerationUnnecessary);
  if (!hasFlags) {
    hvx::logDefault(kSecuredKeysLog, "Need to connect to the other device, waiting for capability flags...");
  } else if (status == kRegenerationUnnecessary) {
    if (!hasA) {
      hvx::logDefault(kSecuredKeysLog, "Missing class A key, waiting for keychain save...");
    } else if (!hasC) {
      hvx::logDefault(kSecuredKeysLog, "Missing class C key, waiting for keychain save...");
    } else {
      // Reached when A and C are present and only D is missing. Unlike a missing A or C, this does
      // not wait: the info goes out without the class D key. If A and D were both missing, the
      // class A branch would win and the gathering would be parked.
      hvx::logWarning(kSecuredKeysWarningLog, "Pairing: Missing class D key");
      completion(std::move(local));
      return;
    }
  } else {
    hvx::logDefault(kSecuredKeysLog, "Might need to regenerate encryption keys, waiting...");
  }
  // Only one gathering waits; the one it displaces is answered with none so that its client
  // request is not left without an answer.
  GatherCompletion displaced = std::exchange(block_, std::move(completion));
  // block_ already holds the new completion here, so a displaced completion that starts another
  // gathering meets a consistent slot.
  if (displaced) displaced(std::nullopt);
}

// The slot must be emptied before the gathering runs, because the gathering may park the same
// completion again. If it were still in block_, it would be treated as displaced and answered with
// none.
void HVXPairingManager::_resumeWaitingGathering() {
  GatherCompletion waiting = std::exchange(block_, GatherCompletion());
  if (waiting) gatherLocalDeviceInfoWithCompletionBlock(std::move(waiting));
}

// New class keys do not guarantee an answer. The gathering repeats its checks and parks again if,
// for example, the capability flags are still unknown.
void HVXPairingManager::savedGeneratedClassKeys() {
  hvx::logDefault(kSecuredKeysLog, "Device saved class keys sending pending device info");
  _resumeWaitingGathering();
}

// Leaving the first lock triggers only the loading of paired device properties. Key migration and
// regeneration belong to the handler below.
void HVXPairingManager::systemDidLeaveFirstDataProtectionLock() { _loadPairedDevicePropertiesIfNeeded(); }

void HVXPairingManager::systemDidLeaveDataProtectionLock() {
  const HVXSecuredKeyMigrationResult migration = _migrateSecuredEncryptionKeys();
  // Regeneration starts only from migrated storage and with known capability flags. A failed or
  // prohibited migration skips it, and the next unlock runs the migration check again.
  if ((migration == kMigrationNothingToDo || migration == kMigrationMigrated) && _hasPairedDeviceCapabilityFlags()) {
    // The reset has to be finished before regenerating. With it still pending, the mark written
    // after regeneration would be removed by the next state query, and the keys would count as not
    // regenerated again. A failed removal therefore ends the handler before regeneration.
    if (isPendingResetOfKeyRegenerationFlag_) {
      if (!_markSecuredEncryptionKeysAsRegenerated(false)) {
        hvx::logWarning(kSecuredKeysWarningLog, "Unable to mark the secured encryption keys as NOT regenerated.");
        return;
      }
      hvx::logWarning(kSecuredKeysWarningLog, "Marked the secured encryption keys as NOT regenerated.");
      isPendingResetOfKeyRegenerationFlag_ = false;
    }
    _regenerateSecuredEncryptionKeysWithCapabilityFlags(_pairedDeviceCapabilityFlags());
  } else if (migration == kMigrationProhibited) {
    hvx::logDefault(kSecuredKeysLog,
                    "WARNING: The device is unlocked but an encryption key migration failed due to the lock state.");
  }
  // Also reached when migration failed or was prohibited, or when the capability flags are not yet
  // known, so session negotiation does not depend on the key work having succeeded.
  options_.neighbours->resumeSessionNegotiation();
}

// Moves whichever of the two classes is not yet in secure storage, class A first. "Migrated" means
// that at least one class moved in this call and both are now done. If A succeeds and C fails, the
// result is "failed" although A has moved. The next call asks for the storage state of both
// classes again.
HVXSecuredKeyMigrationResult HVXPairingManager::_migrateSecuredEncryptionKeys() {
  PairingManagerNeighbours& keys = *options_.neighbours;
  const bool classA = keys.isUsingSecureStorageForClassA();
  const bool classC = keys.isUsingSecureStorageForClassC();
  if (classA && classC) return kMigrationNothingToDo;
  // Tested after the "nothing to do" case, so a locked device whose keys have both moved is not
  // reported as prohibited.
  if (keys.isUnderDataProtectionLock()) {
    hvx::logDefault(kSecuredKeysLog, "Migration is prohibited.");
    return kMigrationProhibited;
  }
  if (!classA) {
    if (!keys.migrateToSecureStorageForClassA()) {
      hvx::logWarning(kSecuredKeysWarningLog, "Failed to migrate class A encryption key.");
      return kMigrationFailed;
    }
    hvx::logDefault(kSecuredKeysLog, "Migrated key to class A.");
  }
  if (classC) return kMigrationMigrated;
  if (!keys.migrateToSecureStorageForClassC()) {
    hvx::logWarning(kSecuredKeysWarningLog, "Failed to migrate class C encryption key.");
    return kMigrationFailed;
  }
  hvx::logDefault(kSecuredKeysLog, "Migrated key to class C.");
  return kMigrationMigrated;
}

// Reads the stored mark as three states, because an unreadable keychain must not pass for "not
// regenerated" and set off a needless regeneration.
HVXSecuredKeyRegenerationFlagState HVXPairingManager::_hasRegeneratedSecuredEncryptionKeys() {
  if (isPendingResetOfKeyRegenerationFlag_) {
    if (_markSecuredEncryptionKeysAsRegenerated(false)) {
      isPendingResetOfKeyRegenerationFlag_ = false;
      hvx::logDefault(kSecuredKeysLog, "%s Set the pending-reset flag back to NO.", __func__);
    } else {
      hvx::logDefault(kSecuredKeysLog, "%s Could not set the pending-reset flag back to NO.", __func__);
    }
    // The answer is the same whether or not the removal worked: a pending reset makes the stored
    // mark outdated, so it is not consulted. After a failure the flag stays set and the next query
    // tries again.
    return kFlagNotRegenerated;
  }
  std::vector<uint8_t> data;
  int32_t status = 0;
  const bool read = options_.neighbours->readRegenerationFlagItem(&data, &status);
  if (read || status == kSecuredKeysItemNotFound) {
    // An item that exists but is empty counts as not regenerated. The content is not compared with
    // the value that was written.
    const bool regenerated = read && !data.empty();
    hvx::logDefault(kSecuredKeysLog,
                    "Able to determine the has-regenerated-secured-encryption-key status. Has regenerated? %@",
                    regenerated);
    return regenerated ? kFlagRegenerated : kFlagNotRegenerated;
  }
  hvx::logDefault(kSecuredKeysLog,
                  "Unable to determine the has-regenerated-secured-encryption-key status. keychainError: %d", status);
  return kFlagUnreadable;
}

// The mark is the presence of a non-empty item: true writes it, while false deletes it rather than
// storing a negative value. The reader then meets "item not found" and reports "not regenerated".
bool HVXPairingManager::_markSecuredEncryptionKeysAsRegenerated(bool regenerated) {
  int32_t status = 0;
  if (regenerated) {
    const std::string value = kHVXHasRegeneratedSecuredEncryptionKeysValue;
    const bool success =
        options_.neighbours->writeRegenerationFlagItem(std::vector<uint8_t>(value.begin(), value.end()), &status);
    hvx::logDefault(kSecuredKeysLog,
                    "Updated the has-regenerated-secured-encryption-keys flag to: %@  success? %@  keychainError: %d",
                    regenerated, success, status);
    return success;
  }
  const bool success = options_.neighbours->removeRegenerationFlagItem(&status);
  if (success) {
    hvx::logDefault(kSecuredKeysLog, "Removed the has-regenerated-secured-encryption-keys flag from the keychain.");
  } else {
    hvx::logWarning(kSecuredKeysWarningLog,
                    "Failed to remove the has-regenerated-secured-encryption-keys flag from the keychain. error = %d",
                    status);
  }
  return success;
}

// Tells flags that were never received apart from flags whose value is 0, which
// _pairedDeviceCapabilityFlags cannot do.
bool HVXPairingManager::_hasPairedDeviceCapabilityFlags() const {
  PairedDeviceRef device = active();
  return device && device->hasCapabilityFlags();
}

// With no active device this gives 0, which reads as "regeneration not supported". Callers that
// must tell the two apart also ask _hasPairedDeviceCapabilityFlags.
uint64_t HVXPairingManager::_pairedDeviceCapabilityFlags() const {
  PairedDeviceRef device = active();
  return device ? device->capabilityFlags() : 0;
}

void HVXPairingManager::_setPairedDeviceCapabilityFlags(uint64_t flags) {
  PairedDeviceRef device = active();
  // The repository finds the device by its CBUUID, so an active device without one cannot be
  // updated either.
  if (!device || !device->cbuuid()) {
    hvx::logWarning(kSecuredKeysWarningLog,
                    "Cannot set paired device capability flags because there is no active paired device.");
    return;
  }
  (void)pairedDeviceRepository_->updatePairedDeviceWithCBUUIDCapabilityFlags(*device->cbuuid(), flags);
}

// The order of the checks decides the result. A stored mark ends the matter, then missing support
// does, and the lock state counts only when regeneration is really due. For example, with no mark
// stored, flags 0x21 contain 0x20 and give "prohibited" or "possible" depending on the lock, while
// flags 0x1F do not and give "unnecessary" even on a locked device.
HVXSecuredKeyRegenerationStatus HVXPairingManager::_statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(
    uint64_t flags) {
  switch (_hasRegeneratedSecuredEncryptionKeys()) {
    case kFlagRegenerated:
      hvx::logDefault(kSecuredKeysLog, "Regeneration already occurred.");
      return kRegenerationUnnecessary;
    case kFlagUnreadable:
      hvx::logDefault(kSecuredKeysLog, "Regeneration status unknown until keychain becomes available.");
      return kRegenerationUnknown;
    case kFlagNotRegenerated:
      break;
  }
  if (!_isEncryptionKeyRegenerationSupportedByCapabilityFlags(flags)) {
    hvx::logDefault(kSecuredKeysLog, "Regeneration not supported by paired device.");
    return kRegenerationUnnecessary;
  }
  if (options_.neighbours->isUnderDataProtectionLock()) {
    hvx::logDefault(kSecuredKeysLog, "Regeneration necessary but prohibited due to device lock state.");
    return kRegenerationProhibited;
  }
  hvx::logDefault(kSecuredKeysLog, "Regeneration deemed necessary and possible.");
  return kRegenerationPossible;
}

// Carries out the regeneration when it is due and possible. In the unknown and prohibited cases a
// parked gathering stays parked, because keys that are about to be replaced should not be sent.
void HVXPairingManager::_regenerateSecuredEncryptionKeysWithCapabilityFlags(uint64_t flags) {
  switch (_statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(flags)) {
    case kRegenerationUnknown:
      hvx::logDefault(kSecuredKeysLog,
                      "Cannot determine if regenerating keys is necessary until the keychain is available.");
      return;
    case kRegenerationUnnecessary:
      hvx::logDefault(kSecuredKeysLog, "Regenerating keys is unnecessary.");
      if (block_) {
        hvx::logDefault(kSecuredKeysLog,
                        "Continuing local device info gathering after determining that key regeneration is "
                        "unnecessary.");
        // A gathering may have been parked while this status was still open, for example before
        // the capability flags arrived. Nothing more will change the keys here, so it can go on.
        _resumeWaitingGathering();
      }
      return;
    case kRegenerationProhibited:
      hvx::logDefault(kSecuredKeysLog, "Regenerating keys is necessary but currently not possible.");
      return;
    case kRegenerationPossible:
      break;
  }
  hvx::logDefault(kSecuredKeysLog, "Regenerating encryption keys...");
  _regenerateSecuredEncryptionKeys();
  hvx::logDefault(kSecuredKeysLog, "Regenerated encryption keys. Marking the encryption keys as regenerated...");
  // The mark is written after the new keys are made, so an interruption in between leads to
  // another regeneration rather than to old keys recorded as new. If the write fails, the steps
  // stop here and a later call finds regeneration still due.
  if (!_markSecuredEncryptionKeysAsRegenerated(true)) {
    hvx::logWarning(kSecuredKeysWarningLog, "Unable to mark the encryption keys as regenerated.");
    return;
  }
  hvx::logDefault(kSecuredKeysLog, "Marked the encryption keys as regenerated. Purging paired device keys...");
  if (!_purgeSecuredEncryptionKeysForAllPairedDevices()) {
    hvx::logWarning(kSecuredKeysWarningLog, "Unable to purge the paired device secured encryption keys.");
    return;
  }
  hvx::logDefault(kSecuredKeysLog, "Purged all paired device encryption keys. Requesting paired device info...");
  // Must follow the purge, since the request is meant to bring back the paired device keys that
  // were just dropped.
  _requestPairedDeviceInfoAfterDelay(0);
  hvx::logDefault(kSecuredKeysLog, "Requested paired device info. Regeneration complete!");
  if (block_) {
    hvx::logDefault(kSecuredKeysLog, "Continuing local device info gathering after encryption keys were regenerated.");
    // The status now reads "already regenerated", so the gathering no longer waits for that. It
    // can still park if a class A or C key is not available yet, and savedGeneratedClassKeys then
    // picks it up.
    _resumeWaitingGathering();
  } else {
    hvx::logDefault(kSecuredKeysLog,
                    "It was unnecessary to continue local device info gathering after regenerating encryption keys.");
  }
}

// Sessions are suspended before the keys change, so that none of the listed ones carries on with
// the identities being replaced. The false argument leaves the class D identity as it is.
void HVXPairingManager::_regenerateSecuredEncryptionKeys() {
  hvx::logDefault(kSecuredKeysLog, "Suspending OTR sessions for protection classes A and C...");
  _suspendOTRSessionsWithProtectionClass(1);
  _suspendOTRSessionsWithProtectionClass(0);
  hvx::logDefault(kSecuredKeysLog, "Regenerating encryption keys for protection classes A and C...");
  options_.neighbours->regeneratePairingIdentitiesIncludingClassD(false);
}

// Covers four unnamed session tokens and four named ones for one protection class, which makes
// sixteen tokens over the two calls of a regeneration. A session is reached only through its exact
// token, so a new kind of session for class A or C needs its own entry here, or it keeps its old
// session key.
void HVXPairingManager::_suspendOTRSessionsWithProtectionClass(uint32_t protectionClass) {
  const std::string tokens[] = {
      HVXOTRSessionTokenCreate(0, protectionClass),
      HVXOTRSessionTokenCreate(100, protectionClass),
      HVXOTRSessionTokenCreate(200, protectionClass),
      HVXOTRSessionTokenCreate(300, protectionClass),
      HVXOTRNamedSessionTokenCreate(100, protectionClass, "UTunDelivery_Default_Sync"),
      HVXOTRNamedSessionTokenCreate(200, protectionClass, "UTunDelivery_Default_Default"),
      HVXOTRNamedSessionTokenCreate(300, protectionClass, "UTunDelivery_Default_Urgent"),
      HVXOTRNamedSessionTokenCreate(300, protectionClass, "UTunDelivery_Default_UrgentCloud"),
  };
  for (const std::string& token : tokens) {
    hvx::logDefault(kSecuredKeysLog, "Suspending OTR session with token: %@", token);
    options_.neighbours->removeSessionKeyForToken(token);
    // The false states that this device, not the paired one, asked for the suspension.
    options_.neighbours->suspendSessionNegotiationAskedByPairedDevice(token, false);
  }
}

// Works on all paired devices, not just the active one, and passes the repository's result on so
// that the caller can stop before requesting new info.
bool HVXPairingManager::_purgeSecuredEncryptionKeysForAllPairedDevices() {
  const bool success = pairedDeviceRepository_->purgeSecuredEncryptionKeysForAllPairedDevices();
  hvx::logDefault(kSecuredKeysLog, "Purged encryption keys for all paired devices. Success: %@", success);
  return success;
}

}  // namespace hvx::pairing
