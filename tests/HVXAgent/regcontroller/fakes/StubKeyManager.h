/*
 * Answers key questions from constants and two public fields, `signature` and `publicData`,
 * without reading a keychain. Both fields are read at each call, so a test can change the answers
 * between calls. Loading, regenerating, purging and migrating leave the fields as they are. The
 * request bytes therefore depend on the user ID alone and stay the same after the identity is
 * regenerated.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"

namespace hvx::testing {

// A key manager with a fixed registration key pair: every certificate request is the bytes of
// "csr:" and the user ID, the signature is `signature`; no message-protection identities.
class StubKeyManager : public ::HVXVexloRegistrationKeyManager {
 public:
  void loadKeysForSetup() override {}
  // Both halves of the pair are value-initialized keys; code that needs usable key material needs
  // an override.
  Key identityPrivateKey() override { return {}; }
  Key identityPublicKey() override { return {}; }
  std::optional<std::string> keyPairSignature() override { return signature; }
  bool isMigratedKeyPairSignature() override { return false; }
  bool requiresKeychainMigration() override { return false; }
  // The ID stays readable in the result, so a test can tell whose request it holds: "U:1" gives
  // the seven bytes of "csr:U:1". A missing ID gives none.
  std::optional<Bytes> generateCSRForUserID(const std::optional<std::string>& userID) override {
    if (!userID) return std::nullopt;
    const std::string text = "csr:" + *userID;
    return Bytes(text.begin(), text.end());
  }
  void regenerateRegistrationIdentity() override {}
  bool _isUnderFirstDataProtectionLock() override { return false; }
  FullIdentity copyCryptoneIdentity() override { return nullptr; }
  FullIdentity copyOldCryptoneIdentity() override { return nullptr; }
  std::optional<Bytes> publicCryptoneData() override { return std::nullopt; }
  // This follows the `publicData` field, while publicCryptoneData above stays none even when the
  // field is set.
  std::optional<Bytes> publicCryptoneDataToRegister() override { return publicData; }
  bool needsPublicDataUpdated() override { return false; }
  void didRegisterIdentity() override {}
  void purgeCryptoneIdentity() override {}
  FullIdentity latestCopyCryptoneIdentityForDataProtectionClass(int64_t) override { return nullptr; }
  std::optional<Bytes> publicCryptoneDataToRegisterForClassA() override { return std::nullopt; }
  std::optional<Bytes> publicCryptoneDataToRegisterForClassC() override { return std::nullopt; }
  std::optional<Bytes> publicCryptoneDataToRegisterForClassD() override { return std::nullopt; }
  void loadPairingIdentities(bool) override {}
  void generatePairingIdentitiesShouldRegenerateClassD(bool) override {}
  void regeneratePairingIdentitiesIncludingClassD(bool) override {}
  // Both classes report secure storage already in use, which agrees with the two migrate calls
  // below reporting that nothing was moved.
  bool isUsingSecureStorageForClassA() override { return true; }
  bool isUsingSecureStorageForClassC() override { return true; }
  bool migrateToSecureStorageForClassA() override { return false; }
  bool migrateToSecureStorageForClassC() override { return false; }

  // Set this to none to play a key manager that has no signature.
  std::optional<std::string> signature = "key-pair-signature";
  std::optional<Bytes> publicData;  // what publicCryptoneDataToRegister gives
};

}  // namespace hvx::testing
