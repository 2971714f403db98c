// The public/private steps: sign and protect from this device's identity to the peer's, and
// verify and expose (with the previous identity tried once), then the duplicate check.
#include <memory>
#include <vector>

#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/schemes/SchemeIdentities.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/Cryptone.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLTiming.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx::encryption {
namespace {

std::string errorText(const CRNError& error) { return error.description(); }

// A handle of a log line, truncated.
std::string schemeLoggedURI(const std::optional<std::string>& uri) {
  return uri ? QLTruncatedLoggingStringForString(*uri) : std::string("(null)");
}

}  // namespace

// Works in two stages: first a hash of the protected bytes is made, then the store is asked about
// it. Callers must already have opened the message, because the store call can record the hash.
MessageHashCheck checkAndRecordMessageHash(const hvx::Data& protectedMessage) {
  static const CRNCopyProtectedMsgHashFunction copyHash =
      bindCryptoneFunction<CRNCopyProtectedMsgHashFunction>("CRNCopyProtectedMsgHash");
  std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  // The class is fixed at 2, whatever class the message's service has, since this function is
  // given only the message bytes.
  std::shared_ptr<CRNFullIdentity> classD = keys ? keys->latestCopyCryptoneIdentityForDataProtectionClass(2) : nullptr;
  CRNError error;
  // If the function was not found or there is no identity, the call is skipped and the error keeps
  // its initial state, so the warning below then describes an error that no library call filled
  // in.
  std::optional<std::vector<uint8_t>> hash =
      copyHash && classD ? copyHash(protectedMessage, classD, &error) : std::nullopt;
  // An empty hash is treated like a missing one. If it were let through, two unrelated messages
  // with empty hashes would share one entry and the second would pass for a duplicate.
  if (!hash || hash->empty()) {
    QLWarn(kHashStoreLog, "Could not compute the message hash, failing decryption (%@)", errorText(error));
    return MessageHashCheck::noHash;
  }
  std::shared_ptr<HVXMessageHashStore> store = HVXMessageHashStore::sharedInstance();
  // Without a store nothing is tested or recorded, and the message goes on as fresh.
  if (!store) return MessageHashCheck::fresh;
  // The copy this device stored is opened again after a restart or for a later client: the hash
  // it recorded the first time is its own, not a replay's.
  const std::optional<std::string> storedCopy = store->takeStoredCopyClaim(protectedMessage);
  // Test and record are a single store call, so this function leaves no gap between them in which
  // a second copy could slip by. Three answers become two here: a reopened stored copy is reported
  // as fresh, so its payload is delivered again.
  switch (store->checkAndAddMessageHashForOwner(*hash, storedCopy)) {
    case HVXMessageHashStore::HashCheck::duplicate:
      QLLog(kHashStoreLog, "Received duplicate payload, returning early");
      return MessageHashCheck::duplicate;
    case HVXMessageHashStore::HashCheck::reopened:
      QLLog(kHashStoreLog, "Opening the stored copy %@ again", storedCopy.value_or(""));
      return MessageHashCheck::fresh;
    case HVXMessageHashStore::HashCheck::fresh:
      break;
  }
  return MessageHashCheck::fresh;
}

// The result and the flag are read together: none with the flag false is an ordinary failure, none
// with it true means the local item reference was refused. The flag is cleared before any other
// outcome is known, so the caller finds a defined value on every path.
std::optional<hvx::Data> HVXEncryptionHelpers::publicPrivateEncrypt(const hvx::Data& message, const URI& uri,
                                                                    const URI& fromURI, const URI& service,
                                                                    const Token& token,
                                                                    const std::optional<std::string>& deviceID,
                                                                    int64_t priority, bool* invalidItem) {
  static const CRNSignAndProtectMessageFunction signAndProtect =
      bindCryptoneFunction<CRNSignAndProtectMessageFunction>("CRNSignAndProtectMessage");
  checkEncryptionThreadPriority(priority);
  *invalidItem = false;
  QLTimingStartTimingForKey("Encryption", "Messages", "Started encryption for token/URI: %@:%@", token,
                            schemeLoggedURI(uri));
  std::optional<hvx::Data> result;
  // Passing true for encrypting matters beyond the choice itself: if one of the user's own devices
  // has no stored identity, the lookup also asks for new ID queries.
  SchemeIdentities identities = chooseSchemeIdentities(token, uri, fromURI, service, deviceID, priority, true);
  if (!identities.peer) {
    QLWarn(kWarningLog, "Could not find public identity for token: %@", token);
  } else if (!identities.own) {
    QLLogDebug(kEncryptionLog, "Found public identity! %@", identities.peer);
    QLWarn(kWarningLog, "No full identity for encryption, not encrypting");
  } else {
    QLLogDebug(kEncryptionLog, "Found public identity! %@", identities.peer);
    QLLogDebug(kEncryptionLog, "Using full identity: %@", identities.own);
    std::vector<uint8_t> out;
    CRNError error;
    // The sender's full identity comes before the peer's public one here, while the verify call
    // takes them the other way round. A function that could not be looked up takes the same
    // failure branch as a refused message.
    if (signAndProtect && signAndProtect(message, identities.own, identities.peer, out, &error)) {
      result = std::move(out);
    } else {
      QLLog(kEncryptionLog, "   Public/Private encryption failed with error: %@", errorText(error));
      // Only this error code is passed on to the caller. Other failures are logged and leave the
      // flag false.
      if (error.code == kCRNErrorInvalidItemRef) {
        QLWarn(kWarningLog, "The cryptographic service reported an invalid local item reference while encrypting");
        QLLogBacktrace(kWarningLog);
        *invalidItem = true;
      }
    }
  }
  QLTimingStopTimingForKey("Encryption", "Messages", "Done encryption for token/URI: %@:%@", token,
                            schemeLoggedURI(uri));
  return result;
}

// There are three outcomes: the opened bytes, an engaged but empty value for a duplicate, and none
// for a failure. A caller must therefore test whether there is a value before it tests whether the
// value is empty.
std::optional<hvx::Data> HVXEncryptionHelpers::publicPrivateDecrypt(const hvx::Data& message, const URI& uri,
                                                                    const URI& fromURI, const URI& service,
                                                                    const Token& token,
                                                                    const std::optional<std::string>& deviceID,
                                                                    int64_t priority) {
  static const CRNVerifyAndExposeMessageFunction verifyAndExpose =
      bindCryptoneFunction<CRNVerifyAndExposeMessageFunction>("CRNVerifyAndExposeMessage");
  checkEncryptionThreadPriority(priority);
  // The identities are chosen before the timing starts, so their lookup is not part of the
  // measured decryption time. The encrypting step chooses them after its start call and does
  // include it.
  SchemeIdentities identities = chooseSchemeIdentities(token, uri, fromURI, service, deviceID, priority, false);
  QLTimingStartTimingForKey("Decryption", "Messages", "Started decryption for token/URI: %@:%@", token,
                            schemeLoggedURI(uri));
  std::optional<hvx::Data> result;
  if (!identities.peer) {
    QLWarn(kWarningLog, "Could not find public identity for token: %@", token);
  } else if (!identities.own) {
    QLLogDebug(kEncryptionLog, "Found public identity! %@", identities.peer);
    QLWarn(kWarningLog, "No full identity for decryption, not decrypting");
  } else {
    QLLogDebug(kEncryptionLog, "Found public identity! %@", identities.peer);
    QLLogDebug(kEncryptionLog, "Using full identity: %@", identities.own);
    std::vector<uint8_t> out;
    CRNError error;
    // The peer's public identity verifies the sender and this device's full identity opens the
    // payload.
    bool opened = verifyAndExpose && verifyAndExpose(message, identities.peer, identities.own, out, &error);
    if (!opened) {
      QLLog(kEncryptionLog, "   Public/Private decryption failed with error: %@", errorText(error));
      std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
      // Any failure of the first attempt leads here, not just particular error codes. When there
      // is no previous identity the first failure stands.
      std::shared_ptr<CRNFullIdentity> old = keys ? keys->copyOldCryptoneIdentity() : nullptr;
      if (old) {
        QLLog(kEncryptionLog, "Decryption failed, using old full identity: %p", old.get());
        CRNError oldError;
        // Only this device's side changes for the second attempt; the peer is the same. The output
        // buffer is reused, which is harmless to the result because it is moved out only after an
        // attempt has succeeded.
        opened = verifyAndExpose && verifyAndExpose(message, identities.peer, old, out, &oldError);
        if (!opened) {
          QLLog(kEncryptionLog, "   Public/Private decryption using old identity failed with error: %@",
                errorText(oldError));
        }
      }
    }
    // Only a message that verified counts as seen: a failed attempt leaves no hash behind.
    if (opened) {
      // The protected message is hashed, not the opened bytes in the buffer, so a repeat is
      // recognised by its protected form whichever of the two identities opened it.
      switch (checkAndRecordMessageHash(message)) {
        case MessageHashCheck::fresh:
          result = std::move(out);
          break;
        case MessageHashCheck::duplicate:
          // An empty value, unlike none, tells the caller that the message was genuine but has
          // been seen, for example when the same protected bytes arrive a second time.
          result = hvx::Data{};
          break;
        case MessageHashCheck::noHash:
          break;
      }
    }
  }
  QLTimingStopTimingForKey("Decryption", "Messages", "Done decryption for token/URI: %@:%@", token,
                            schemeLoggedURI(uri));
  return result;
}

}  // namespace hvx::encryption
