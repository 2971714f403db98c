// The second key layer of class A traffic to the paired device: {"ekd": a fresh 16-byte key
// signed and protected to the paired device's class A key, "sed": the payload under that key}.
#include <memory>
#include <vector>

#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/SecretBytes.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::encryption {
namespace {

// 16 bytes select AES-128 for the payload.
constexpr size_t kPayloadKeyLength = 16;
// These two names are the wire format: sender and receiver look the parts up by them, so a change
// on one side alone makes the other refuse every payload.
constexpr const char* kEncryptedKeyKey = "ekd";
constexpr const char* kEncryptedPayloadKey = "sed";

// The class A public key of the paired device's record; none without a record or key.
std::optional<hvx::Data> pairedClassAKey(const std::string& deviceUniqueID) {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  std::optional<hvx::ValueDictionary> record = pairing ? pairing->pairedDeviceForUniqueID(deviceUniqueID) : std::nullopt;
  const hvx::Value* key = record ? record->find(HVXDevicePropertyEncryptionClassAKey) : nullptr;
  const hvx::Data* bytes = key ? key->dataValue() : nullptr;
  // An empty key counts as no key. The bytes live inside the local record, so they must be
  // returned as a copy.
  if (!bytes || bytes->empty()) return std::nullopt;
  return *bytes;
}

// Keys reach the log only in truncated form.
std::string keyForLog(const std::optional<hvx::Data>& key) {
  return key ? hvx::truncatedLoggingStringForBytes(*key) : std::string("(null)");
}

// The paired device's class A public identity, logged on the way.
std::shared_ptr<CRNPublicIdentity> pairedClassAIdentity(const std::string& deviceUniqueID,
                                                        CRNPublicIdentityCreateFromDataFunction create) {
  std::optional<hvx::Data> key = pairedClassAKey(deviceUniqueID);
  QLLog(kLocalPayloadLog, "Public Key for Device Class A for UniqueID %@: %@", deviceUniqueID, keyForLog(key));
  CRNError error;
  // create is null when its function could not be bound. In that case, or without a key, it never
  // runs and the error logged below is just the default one; the key line above shows "(null)"
  // when the key was the cause.
  std::shared_ptr<CRNPublicIdentity> identity = key && create ? create(*key, &error) : nullptr;
  if (!identity) QLLog(kLocalPayloadLog, "Public Identity Fetch Error: %@", error.description());
  return identity;
}

// The caller picks the class of this device's identity, whereas the paired device's side is fixed
// to class A.
std::shared_ptr<CRNFullIdentity> ownIdentityOfClass(uint32_t dataProtectionClass) {
  std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  std::shared_ptr<CRNFullIdentity> identity =
      keys ? keys->latestCopyCryptoneIdentityForDataProtectionClass(dataProtectionClass) : nullptr;
  if (!identity) {
    QLLog(kLocalPayloadLog, "Unable to fetch full identify for data protection class %@",
          HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass));
  }
  return identity;
}

// Both identities of the layer, logged; none when either is missing.
struct LayerIdentities {
  // Shared ownership keeps both identities alive until the operation that asked for them has
  // finished.
  std::shared_ptr<CRNPublicIdentity> paired;
  std::shared_ptr<CRNFullIdentity> own;
};
// The paired identity is looked up first; when it is missing, this device's own identity is not
// fetched at all. Encryption and decryption both start from this pair but swap the roles: when
// sending, own signs and paired receives; when receiving, paired is the signer and own opens.
std::optional<LayerIdentities> layerIdentities(const std::string& deviceUniqueID, uint32_t dataProtectionClass,
                                               CRNPublicIdentityCreateFromDataFunction create) {
  LayerIdentities identities{pairedClassAIdentity(deviceUniqueID, create), nullptr};
  if (!identities.paired) return std::nullopt;
  identities.own = ownIdentityOfClass(dataProtectionClass);
  if (!identities.own) return std::nullopt;
  QLLog(kLocalPayloadLog, "Using full identity: %@", identities.own);
  QLLog(kLocalPayloadLog, "Fetched device public identity: %@", identities.paired);
  return identities;
}

}  // namespace

// Works from the inside out: draw a key, encrypt the payload with it, sign and protect that key
// for the paired device, then pack both parts into one encoded dictionary. Service, encryption
// type and priority are ignored. A missing identity or a failed key draw returns none without
// touching error; later failures set the public/private encryption code. Callers should therefore
// go by the missing result, not by the code.
std::optional<hvx::Data>
HVXEncryptionHelpers::encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
    const hvx::Data& payload, const std::string& deviceUniqueID, const std::string&, uint32_t dataProtectionClass,
    int64_t, int64_t, int64_t* error) {
  // Bound on the first call and kept for the life of the process, a null from a failed binding
  // included. That is why each function is tested before it is called.
  static const CRNPublicIdentityCreateFromDataFunction createIdentity =
      bindCryptoneFunction<CRNPublicIdentityCreateFromDataFunction>("CRNPublicIdentityCreateFromData");
  static const CRNSignAndProtectMessageFunction signAndProtect =
      bindCryptoneFunction<CRNSignAndProtectMessageFunction>("CRNSignAndProtectMessage");
  QLLog(kLocalPayloadLog, "Incoming Encryption Request");
  // Done before any key is drawn, so no work is spent on a payload that has no recipient or
  // signer.
  std::optional<LayerIdentities> identities = layerIdentities(deviceUniqueID, dataProtectionClass, createIdentity);
  if (!identities) return std::nullopt;

  // The key is wiped when it goes out of scope, on every path.
  std::vector<uint8_t> drawn(kPayloadKeyLength);
  // The buffer starts as 16 zero bytes. Returning on failure keeps that known content from ever
  // being used as a key.
  if (!hvx::crypto::secureRandomFill(drawn)) {
    QLLog(kLocalPayloadLog, "Failed To Generate Key");
    return std::nullopt;
  }
  // Moved rather than copied, so that no second copy of the key is left in a plain vector.
  const hvx::crypto::SecretBytes key(std::move(drawn));
  QLLog(kLocalPayloadLog, "Symmestric key generated Sucessfully");

  // PKCS #7 always adds 1 to 16 bytes: a 20-byte payload becomes 32 bytes and a 32-byte one
  // becomes 48.
  std::optional<hvx::Data> sealedPayload = aesCBCWithZeroIV(key.view(), payload, true);
  if (!sealedPayload) {
    // A dictionary without "sed" is refused by every receiver: fail here rather than send it.
    QLLog(kLocalPayloadLog, "   Symmetric encryption of the payload failed");
    if (error) *error = HVXEncryptionErrorTypePublicPrivateEncryptionFailed;
    return std::nullopt;
  }
  QLLog(kLocalPayloadLog, "Data encrypted with Symmestric key sucessfully");

  std::vector<uint8_t> sealedKey;
  CRNError signError;
  // Only the short key goes through the public-key step, so its cost does not grow with the
  // payload. If the function was not bound, the call is skipped and the failure is handled the
  // same way.
  if (!signAndProtect || !signAndProtect(key.view(), identities->own, identities->paired, sealedKey, &signError)) {
    QLLog(kLocalPayloadLog, "   Public/Private encryption failed with error: %@", signError.description());
    if (error) *error = HVXEncryptionErrorTypePublicPrivateEncryptionFailed;
    // Adds a warning only. The caller still gets the general encryption code, whereas the
    // public/private message path reports invalid credentials for its invalid item.
    if (signError.code == kCRNErrorInvalidItemRef) {
      QLWarn(kWarningLog, "The cryptographic service reported an invalid local item reference while protecting a "
                          "paired-device payload key");
    }
    return std::nullopt;
  }
  hvx::ValueDictionary dictionary;
  // Both buffers are moved into the dictionary and must not be read afterwards.
  dictionary.set(kEncryptedKeyKey, hvx::Value(std::move(sealedKey)));
  dictionary.set(kEncryptedPayloadKey, hvx::Value(std::move(*sealedPayload)));
  std::optional<hvx::Data> encoded = QJEncodeDictionary(dictionary);
  if (!encoded) {
    if (error) *error = HVXEncryptionErrorTypePublicPrivateEncryptionFailed;
    return std::nullopt;
  }
  QLLog(kLocalPayloadLog, "Encryption Success");
  return encoded;
}

// Undoes the layers in order: decode the dictionary, verify and open the key, decrypt the payload,
// then check for a repeat. The order matters, because the check also records the hash. Service,
// encryption type and priority are ignored. Error is set only when the key cannot be opened or no
// hash can be computed; every other refusal returns none and leaves it as it was.
std::optional<hvx::Data>
HVXEncryptionHelpers::decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
    const hvx::Data& payload, const std::string&, uint32_t dataProtectionClass, const std::string& deviceUniqueID,
    int64_t, int64_t, int64_t* error) {
  static const CRNPublicIdentityCreateFromDataFunction createIdentity =
      bindCryptoneFunction<CRNPublicIdentityCreateFromDataFunction>("CRNPublicIdentityCreateFromData");
  static const CRNVerifyAndExposeMessageFunction verifyAndExpose =
      bindCryptoneFunction<CRNVerifyAndExposeMessageFunction>("CRNVerifyAndExposeMessage");
  QLLog(kLocalPayloadLog, "Incoming Decryption Request");
  std::optional<hvx::ValueDictionary> dictionary = QJDecodeDictionary(payload);
  if (!dictionary) QLLog(kLocalPayloadLog, "Received payload is not a dictionary, failing decryption");
  // The pointers taken from here on lead into dictionary, which must stay alive and unchanged
  // until the hash check at the end.
  const hvx::Value* ekdValue = dictionary ? dictionary->find(kEncryptedKeyKey) : nullptr;
  const hvx::Value* sedValue = dictionary ? dictionary->find(kEncryptedPayloadKey) : nullptr;
  const hvx::Data* sealedKey = ekdValue ? ekdValue->dataValue() : nullptr;
  const hvx::Data* sealedPayload = sedValue ? sedValue->dataValue() : nullptr;
  // A payload that is no dictionary, a missing part, a part of another kind and an empty part all
  // end here, before any identity is looked up.
  if (!sealedKey || sealedKey->empty() || !sealedPayload || sealedPayload->empty()) {
    QLLog(kLocalPayloadLog, "Received invalid payload for decryption, failing");
    return std::nullopt;
  }

  std::optional<LayerIdentities> identities = layerIdentities(deviceUniqueID, dataProtectionClass, createIdentity);
  if (!identities) return std::nullopt;

  std::vector<uint8_t> exposed;
  CRNError verifyError;
  // The payload key is used only after its signature has been checked against the paired device's
  // identity.
  if (!verifyAndExpose || !verifyAndExpose(*sealedKey, identities->paired, identities->own, exposed, &verifyError)) {
    QLLog(kLocalPayloadLog, "   Public/Private decryption failed with error: %@", verifyError.description());
    if (error) *error = HVXEncryptionErrorTypePublicPrivateDecryptionFailed;
    return std::nullopt;
  }
  const hvx::crypto::SecretBytes key(std::move(exposed));
  QLLog(kLocalPayloadLog, "Symmetric Key Decryption Success");
  std::optional<hvx::Data> plaintext = aesCBCWithZeroIV(key.view(), *sealedPayload, false);
  // Returning before the hash is recorded means that a later, intact delivery with the same sealed
  // key can still be opened.
  if (!plaintext) return std::nullopt;

  // Only a payload whose key verified and whose body decrypted counts as seen.
  switch (checkAndRecordMessageHash(*sealedKey)) {
    // The hash covers the sealed key, not the payload. Since each sending draws a new key, the
    // same payload sent twice is fresh both times, while a redelivered message is caught. A
    // duplicate drops the plaintext but sets no error, which sets it apart from a failure.
    case MessageHashCheck::duplicate:
      return std::nullopt;
    case MessageHashCheck::noHash:
      // Without a hash there is no telling whether the message was seen before, so it is refused
      // as a failed decryption even though the plaintext is at hand.
      if (error) *error = HVXEncryptionErrorTypePublicPrivateDecryptionFailed;
      return std::nullopt;
    case MessageHashCheck::fresh:
      break;
  }
  QLLog(kLocalPayloadLog, "Symmetric Key Payload Decryption Success");
  return plaintext;
}

// Asks for the same two keys that encryption and decryption need, without logging the paired key.
// It checks only that the paired key's bytes exist, not that an identity can be built from them,
// so a true answer does not guarantee that a later operation succeeds. Service is ignored.
bool HVXEncryptionHelpers::areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(
    const std::string&, uint32_t dataProtectionClass, const std::string& deviceUniqueID) {
  if (!pairedClassAKey(deviceUniqueID)) return false;
  std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  return keys && keys->latestCopyCryptoneIdentityForDataProtectionClass(dataProtectionClass) != nullptr;
}

}  // namespace hvx::encryption
