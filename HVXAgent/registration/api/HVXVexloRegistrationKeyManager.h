#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/KeyRef.h"
#include "platform/instances/SharedInstance.h"

// The daemon's single keeper of its own keys: the registration key pair (with the certificate
// request every authentication carries), the message-protection identity that the device
// registers (with the next identity of a rotation and the old one kept for six hours after it),
// and one message-protection identity per data-protection class A, C and D for the paired
// device. Items, preferences and intervals: docs/formats.md, "Registration keys". halvixd
// installs the registration subsystem's manager as the shared instance.
//
// Keys and identities are handed out as shared pointers: dropping them in the manager (a purge,
// a rotation) never frees what a caller holds. Every operation may be called from any thread
// (the main queue, the encryption queues, the background load), and operations nest.
// Posted (main thread, no object) once the keychain migration that waited for the first unlock
// is done.
inline constexpr const char* HVXVexloRegistrationKeyManagerKeychainMigrationComplete =
    "__kHVXVexloRegistrationKeyManagerKeychainMigrationComplete";
// Posted (main thread, no object) when the registered message-protection identity was
// regenerated / reloaded as it could not be used.
inline constexpr const char* HVXVexloRegistrationKeyManagerPrivateIdentityRegeneratedNotification =
    "__kHVXVexloRegistrationKeyManagerPrivateIdentityRegeneratedNotification";
inline constexpr const char* HVXVexloRegistrationKeyManagerPrivateIdentityRebuiltNotification =
    "__kHVXVexloRegistrationKeyManagerPrivateIdentityRebuiltNotification";

class HVXVexloRegistrationKeyManager : public hvx::SharedInstance<HVXVexloRegistrationKeyManager> {
 public:
  using FullIdentity = std::shared_ptr<CRNFullIdentity>;
  using Key = hvx::crypto::KeyRef;
  using Bytes = std::vector<uint8_t>;

  virtual ~HVXVexloRegistrationKeyManager() = default;

  // Starts loading the registration key pair and the message-protection identities of the
  // installed manager on the high-priority global queue (loadKeysForSetup) and answers true at
  // once. Any thread.
  static bool setupKeys();
  // What setupKeys runs: loads the key pair, then the identities, if not loaded yet.
  virtual void loadKeysForSetup() = 0;

  // ---- Registration key pair ----

  // The key pair's private key, public key, signature and migrated flag, loaded if needed.
  // Null / none / false when the pair could not be had.
  virtual Key identityPrivateKey() = 0;
  virtual Key identityPublicKey() = 0;
  virtual std::optional<std::string> keyPairSignature() = 0;
  virtual bool isMigratedKeyPairSignature() = 0;
  // Whether a keychain migration waits for the first unlock; reads nothing.
  virtual bool requiresKeychainMigration() = 0;
  // A DER PKCS #10 request with common name SHA1HexString(userID), signed by the key pair.
  // Failure: none (logged) without a user ID or key pair.
  virtual std::optional<Bytes> generateCSRForUserID(const std::optional<std::string>& userID) = 0;
  // "Roll keys": the key-pair source makes a new pair at its next load. The pair in memory stays.
  virtual void regenerateRegistrationIdentity() = 0;
  // Whether the device has not been unlocked since boot.
  virtual bool _isUnderFirstDataProtectionLock() = 0;

  // ---- Message-protection identity ----

  // The registered identity; null (with a warning and a backtrace) when there is none.
  virtual FullIdentity copyCryptoneIdentity() = 0;
  // The identity replaced by the last rotation, kept 6 h; null when none.
  virtual FullIdentity copyOldCryptoneIdentity() = 0;
  // The public data of the registered identity; none without one.
  virtual std::optional<Bytes> publicCryptoneData() = 0;
  // The public data to register: the next identity's when one exists, else the registered
  // one's; none without either.
  virtual std::optional<Bytes> publicCryptoneDataToRegister() = 0;
  // Whether the public data must be registered again.
  virtual bool needsPublicDataUpdated() = 0;
  // After a successful register response: promotes the next identity (the old one is dropped
  // 6 h later) and records the registered public data.
  virtual void didRegisterIdentity() = 0;
  // Throws the registered identity away and loads again, which makes and announces a next
  // identity when none exists.
  virtual void purgeCryptoneIdentity() = 0;

  // ---- Data-protection class identities (class numbers: 1 A, 0 C, any other D) ----

  // The saved identity of the class; null (with a warning) when there is none.
  virtual FullIdentity latestCopyCryptoneIdentityForDataProtectionClass(int64_t protectionClass) = 0;
  // The public data of the class identity; none without one.
  virtual std::optional<Bytes> publicCryptoneDataToRegisterForClassA() = 0;
  virtual std::optional<Bytes> publicCryptoneDataToRegisterForClassC() = 0;
  virtual std::optional<Bytes> publicCryptoneDataToRegisterForClassD() = 0;
  // Loads the three classes; with `create`, makes and saves the missing ones whose class is
  // readable now.
  virtual void loadPairingIdentities(bool create) = 0;
  // Drops the unsaved class A and C identities (and D when asked), then loads creating.
  virtual void generatePairingIdentitiesShouldRegenerateClassD(bool regenerateClassD) = 0;
  // Replaces the class A and C identities (and D when asked) by new ones; while the device is
  // locked the request waits for the next unlock.
  virtual void regeneratePairingIdentitiesIncludingClassD(bool includeClassD) = 0;
  // Whether the saved identity's keys carry the class's own protection: true without an
  // identity, false when the class cannot be read.
  virtual bool isUsingSecureStorageForClassA() = 0;
  virtual bool isUsingSecureStorageForClassC() = 0;
  // Moves the saved identity's keys to the class's protection: the library's answer; false
  // without an identity.
  virtual bool migrateToSecureStorageForClassA() = 0;
  virtual bool migrateToSecureStorageForClassC() = 0;
};
