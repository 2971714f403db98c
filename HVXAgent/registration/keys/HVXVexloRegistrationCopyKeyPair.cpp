#include "HVXAgent/registration/keys/HVXVexloRegistrationCopyKeyPair.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HVXAgent/registration/keys/KeyManagerNames.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/RegistrationKeyPair.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"

namespace keys = hvx::registration::keys;
using hvx::crypto::RegistrationKeyPair;

namespace {

const hvx::LogHandle kLog = OSLogHandleForRegistrationCategory("KeyPair");

// Both statuses describe a store that may answer later, so the read and the write branch turn them
// into needsMigration instead of a final failure.
bool isLockStateFailure(int32_t status) {
  return status == platform::statusCode(platform::KeychainStatus::classUnavailable) ||
         status == platform::statusCode(platform::KeychainStatus::storeUpgrading);
}

std::string itemName() { return HVXRegistrationKeychainItemNameForIdentifierAndName(std::nullopt, keys::kRegistrationKeyPairItem); }

// A stored pair is checked in full (its parts agree) once: the digest of the bytes that passed is
// kept, and the same bytes read back later skip that check, tens of milliseconds at every start.
// Other bytes (a changed item, another pair) are checked in full again. A pair made here needs no
// check.
std::optional<hvx::Data> checkedDigestOf(const std::vector<uint8_t>& serialization) {
  std::vector<uint8_t> input(keys::kCheckedKeyPairDigestPrefix,
                             keys::kCheckedKeyPairDigestPrefix + std::char_traits<char>::length(keys::kCheckedKeyPairDigestPrefix));
  input.insert(input.end(), serialization.begin(), serialization.end());
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> digest = hvx::crypto::sha256(input);
  if (!digest) return std::nullopt;
  return hvx::Data(digest->begin(), digest->end());
}

bool wasCheckedBefore(const std::vector<uint8_t>& serialization) {
  const std::optional<hvx::Value> kept = QLGetAppValueForKey(keys::kCheckedKeyPairDigestKey);
  const hvx::Data* keptDigest = kept ? kept->dataValue() : nullptr;
  if (!keptDigest) return false;
  const std::optional<hvx::Data> digest = checkedDigestOf(serialization);
  return digest && *digest == *keptDigest;
}

void rememberChecked(const std::vector<uint8_t>& serialization) {
  if (std::optional<hvx::Data> digest = checkedDigestOf(serialization)) {
    QLSetAppValueForKey(keys::kCheckedKeyPairDigestKey, hvx::Value(std::move(*digest)));
  }
}

// One caller at a time reads or makes the pair: two first callers at once (the key manager's
// load and the invitation sessions') would each make and store a pair of their own.
std::mutex& keyPairMutex() {
  static std::mutex mutex;
  return mutex;
}

// T is deduced from both arguments, so the value must have exactly the output's type. That is why
// the signature is wrapped in std::optional<std::string> at the calls.
template <typename T>
void put(T* out, T value) {
  if (out) *out = std::move(value);
}

}  // namespace

bool HVXVexloRegistrationCopyKeyPair(hvx::crypto::KeyRef* publicKey, hvx::crypto::KeyRef* privateKey,
                                     std::optional<std::string>* signature, bool* isMigratedSignature,
                                     bool* needsMigration) {
  put(publicKey, hvx::crypto::KeyRef());
  put(privateKey, hvx::crypto::KeyRef());
  put(signature, std::optional<std::string>());
  put(isMigratedSignature, false);
  put(needsMigration, false);

  std::lock_guard<std::mutex> oneAtATime(keyPairMutex());
  const std::string service(HVXKeychainServiceName);
  const std::string account = itemName();
  const bool rollRequested = QLGetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey);

  auto deliver = [&](const RegistrationKeyPair& pair) {
    put(publicKey, pair.publicKey());
    put(privateKey, pair.privateKey());
    put(signature, std::optional<std::string>(pair.signature()));
    return true;
  };

  if (!rollRequested) {
    std::vector<uint8_t> stored;
    int32_t status = 0;
    if (QLGetKeychainData(&stored, service, account, std::nullopt, &status)) {
      const bool checked = wasCheckedBefore(stored);
      hvx::crypto::CryptoResult<RegistrationKeyPair> pair = RegistrationKeyPair::fromSerialization(
          stored, checked ? RegistrationKeyPair::Check::alreadyChecked : RegistrationKeyPair::Check::full);
      if (pair) {
        if (!checked) rememberChecked(stored);
        return deliver(*pair);
      }
      QLWarn(kLog, "Stored registration key pair does not parse (%@), making a new one",
             hvx::crypto::describe(pair.error()));
    } else if (isLockStateFailure(status)) {
      QLLog(kLog, "Registration key pair cannot be read now (error: %d)", status);
      put(needsMigration, true);
      return false;
    } else if (status != platform::statusCode(platform::KeychainStatus::itemNotFound)) {
      QLWarn(kLog, "Unable to read the registration key pair (error: %d)", status);
      return false;
    }
  }
  if (rollRequested) QLLog(kLog, "Rolling the registration key pair as requested");

  hvx::crypto::CryptoResult<RegistrationKeyPair> made = RegistrationKeyPair::generate();
  if (!made) {
    QLWarn(kLog, "Failed making a registration key pair (%@)", hvx::crypto::describe(made.error()));
    return false;
  }
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> serialized = made->serialization();
  if (!serialized) {
    QLWarn(kLog, "Failed serializing the registration key pair (%@)", hvx::crypto::describe(serialized.error()));
    return false;
  }
  // A pair is handed out only once it is stored: an unsaved pair would be replaced at the next
  // start and the server would see the device's key change.
  int32_t status = 0;
  if (!QLSetKeychainData(*serialized, service, account, std::nullopt, 0, &status)) {
    QLWarn(kLog, "Failed storing the registration key pair (error: %d)", status);
    put(needsMigration, isLockStateFailure(status));
    return false;
  }
  rememberChecked(*serialized);
  if (rollRequested) QLSetAppBoolForKey(keys::kRegenerateRegistrationIdentityKey, false);
  QLLog(kLog, "Stored a new registration key pair (%@)", made->signature().substr(0, 8));
  return deliver(*made);
}

bool HVXVexloRegistrationKeyPairUnreadableNow() {
  std::vector<uint8_t> stored;
  int32_t status = 0;
  if (QLGetKeychainData(&stored, std::string(HVXKeychainServiceName), itemName(), std::nullopt, &status)) {
    OPENSSL_cleanse(stored.data(), stored.size());
    return false;
  }
  return isLockStateFailure(status);
}
