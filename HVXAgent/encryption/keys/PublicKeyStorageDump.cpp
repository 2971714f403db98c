/*
 * Writes the peer keys, the personal keys and the unique-ID map to the warning log, as one block
 * under one hold of the lock, so that the three maps are shown in the same state.
 */
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/keys/PublicKeyStoreLog.h"

namespace hvx::encryption {

void HVXPublicKeyStorage::logState() {
  std::lock_guard guard(lock_);
  // Takes the lock again, which works because it is recursive. Loading first lets stored keys
  // appear in the dump; if the load is not possible yet, only the keys in memory are shown.
  _loadIfNeeded();
  QLWarn(kKeysWarningLog, "====== Public Key Cache:");
  if (publicKeyStorage_) {
    for (const auto& [key, entry] : *publicKeyStorage_) {
      QLWarn(kKeysWarningLog, "   Service: %@  (%@", entry.forService, key);
      QLWarn(kKeysWarningLog, "       URI: %@", entry.forURI);
      QLWarn(kKeysWarningLog, "      From: %@", entry.fromURI);
      for (const auto& [token, publicKey] : entry.map) {
        QLWarn(kKeysWarningLog, "      Token: %@    Key: %@", token, publicKey);
      }
      QLWarn(kKeysWarningLog, "");
    }
  }
  QLWarn(kKeysWarningLog, "");
  QLWarn(kKeysWarningLog, "====== Personal Key Cache:");
  if (personalKeyStorage_) {
    for (const auto& [token, publicKey] : *personalKeyStorage_) {
      QLWarn(kKeysWarningLog, "   Token: %@    Key: %@", token, publicKey);
    }
  }
  QLWarn(kKeysWarningLog, "");
  QLWarn(kKeysWarningLog, "====== Unique ID to Token Map:");
  if (uniqueIDToPushTokenMap_) {
    for (const auto& [device, token] : *uniqueIDToPushTokenMap_) {
      QLWarn(kKeysWarningLog, "   Unique ID: %@    Token: %@", device, token);
    }
  }
  QLWarn(kKeysWarningLog, "====== Done");
}

}  // namespace hvx::encryption
