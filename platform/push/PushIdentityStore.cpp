/*
 * Keeps the push connection's private key and its token record, either as two keychain items or in
 * memory under a mutex. Loads give one of three answers, and the keychain store sorts its read
 * failures so that only a definite "item not found" becomes notFound. Anything else, damaged
 * contents included, is unavailable, because a caller may answer notFound by making a new key. An
 * output argument is written only when the answer is found.
 */
#include "platform/push/PushIdentityStore.h"

#include "platform/crypto/Curve25519Keys.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/ProtectionClass.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace platform {
namespace {

constexpr int64_t kClassD = static_cast<int64_t>(ProtectionClass::D);

PushIdentityStore::Status statusOf(bool read, int32_t status, const char* account) {
  if (read) return PushIdentityStore::Status::found;
  // A missing item is normal before the first save, so it is not logged.
  if (status == statusCode(KeychainStatus::itemNotFound)) return PushIdentityStore::Status::notFound;
  QLWarn("Cannot read the push connection's %s item: status %d", account, static_cast<int64_t>(status));
  return PushIdentityStore::Status::unavailable;
}

bool save(const std::vector<uint8_t>& bytes, const char* account) {
  return QLSetKeychainDataWithProtection(bytes, CredentialPushIdentityStore::kService, account, std::nullopt, 0,
                                         kClassD);
}

}  // namespace

// The item holds the raw private key bytes, as saveKey writes them; the key object is rebuilt from
// them.
PushIdentityStore::Status CredentialPushIdentityStore::loadKey(hvx::crypto::KeyRef* key) {
  std::vector<uint8_t> seed;
  int32_t status = 0;
  const bool read = QLGetKeychainData(&seed, kService, kKeyAccount, std::nullopt, &status);
  const Status found = statusOf(read, status, kKeyAccount);
  if (found != Status::found) return found;
  auto made = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::ed25519, seed);
  std::fill(seed.begin(), seed.end(), 0);
  if (!made) return Status::unavailable;  // damaged: never replaced by a new key on its own
  *key = made.value();
  return Status::found;
}

bool CredentialPushIdentityStore::saveKey(const hvx::crypto::KeyRef& key) {
  auto seed = hvx::crypto::rawPrivateKeyBytes(key);
  // A key whose raw bytes cannot be taken out is not saved, and the stored item stays as it was.
  if (!seed) return false;
  return save(std::vector<uint8_t>(seed->view().begin(), seed->view().end()), kKeyAccount);
}

PushIdentityStore::Status CredentialPushIdentityStore::loadTokenRecord(TokenRecord* record) {
  std::vector<uint8_t> bytes;
  int32_t status = 0;
  const bool read = QLGetKeychainData(&bytes, kService, kTokenAccount, std::nullopt, &status);
  const Status found = statusOf(read, status, kTokenAccount);
  if (found != Status::found) return found;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
  // The pointers from here on lead into the decoded value, so `decoded` has to outlive the copies
  // taken below.
  const hvx::ValueDictionary* dictionary = decoded.value ? decoded.value->dictionaryValue() : nullptr;
  const hvx::Value* token = dictionary ? dictionary->find("token") : nullptr;
  const hvx::Value* certificate = dictionary ? dictionary->find("certificate") : nullptr;
  std::optional<hvx::Data> tokenBytes = token ? token->as<hvx::Data>() : std::nullopt;
  std::optional<hvx::Data> certificateBytes = certificate ? certificate->as<hvx::Data>() : std::nullopt;
  // Both entries are needed: a record with a token but no certificate, or with one of another
  // type, counts as unreadable.
  if (!tokenBytes || !certificateBytes) return Status::unavailable;
  *record = TokenRecord{*tokenBytes, *certificateBytes};
  return Status::found;
}

bool CredentialPushIdentityStore::saveTokenRecord(const TokenRecord& record) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(
      hvx::Value(hvx::ValueDictionary{{"token", record.token}, {"certificate", record.certificate}}));
  // The bytes are looked at only when the encoding succeeded.
  return encoded && save(*encoded.bytes, kTokenAccount);
}

PushIdentityStore::Status MemoryPushIdentityStore::loadKey(hvx::crypto::KeyRef* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the key, so a failing store does not say notFound even when it is empty.
  if (failing_) return Status::unavailable;
  if (!key_) return Status::notFound;
  *key = key_;
  return Status::found;
}

bool MemoryPushIdentityStore::saveKey(const hvx::crypto::KeyRef& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return false;
  key_ = key;
  return true;
}

PushIdentityStore::Status MemoryPushIdentityStore::loadTokenRecord(TokenRecord* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return Status::unavailable;
  if (!record_) return Status::notFound;
  *record = *record_;
  return Status::found;
}

bool MemoryPushIdentityStore::saveTokenRecord(const TokenRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return false;
  record_ = record;
  return true;
}

void MemoryPushIdentityStore::setFailing(bool failing) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = failing;
}

// Returns a copy of what was last saved and does not look at failing_, so it can be checked while
// loads fail.
std::optional<PushIdentityStore::TokenRecord> MemoryPushIdentityStore::tokenRecord() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

hvx::crypto::KeyRef MemoryPushIdentityStore::key() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_;
}

}  // namespace platform
