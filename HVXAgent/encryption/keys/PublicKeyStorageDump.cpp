#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/keys/PublicKeyStoreLog.h"

namespace hvx::encryption {

void HVXPublicKeyStorage::logState() {
  std::lock_guard guard(lock_);
  _loadIfNeeded();
  QLWarn(kWarningLog, "====== Public Key Cache:");
  if (publicKeyStorage_) {
    for (const auto& [key, entry] : *publicKeyStorage_) {
      QLWarn(kWarningLog, "   Service: %@  (%@", entry.forService, key);
      QLWarn(kWarningLog, "       URI: %@", entry.forURI);
      QLWarn(kWarningLog, "      From: %@", entry.fromURI);
      for (const auto& [token, publicKey] : entry.map) QLWarn(kWarningLog, "      Token: %@    Key: %@", token, publicKey);
      QLWarn(kWarningLog, "");
    }
  }
  QLWarn(kWarningLog, "");
  QLWarn(kWarningLog, "====== Personal Key Cache:");
  if (personalKeyStorage_) {
    for (const auto& [token, publicKey] : *personalKeyStorage_) {
      QLWarn(kWarningLog, "   Token: %@    Key: %@", token, publicKey);
    }
  }
  QLWarn(kWarningLog, "");
  QLWarn(kWarningLog, "====== Unique ID to Token Map:");
  if (uniqueIDToPushTokenMap_) {
    for (const auto& [device, token] : *uniqueIDToPushTokenMap_) {
      QLWarn(kWarningLog, "   Unique ID: %@    Token: %@", device, token);
    }
  }
  QLWarn(kWarningLog, "====== Done");
}

}  // namespace hvx::encryption
