// The diagnostics of a failed protection or opening: what each side's identity and key were.
#include <string>

#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/schemes/SchemeSupport.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/CRNPublicIdentity.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/HVXEncryptionType.h"

namespace hvx::encryption {

// Runs after a step has failed and only writes to the log: it returns nothing and touches no error
// code. The message data parameter is left unnamed, so the payload never reaches these lines.
void HVXEncryptionHelpers::noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
    const Token& token, const URI& uri, const URI& fromURI, const URI& service, const std::optional<hvx::Data>&,
    int64_t type, bool encrypt, bool remote, int64_t priority) {
  // OTR failures end here, before the banner, although the encrypt and decrypt operations report
  // them too.
  if (type == HVXEncryptionTypeOTR) return;
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // be logging.
  static const std::string* asterisks = new std::string(66, '*');
  const char* what = encrypt ? "Encryption" : "Decryption";
  QLLog(kEncryptionLog, "%@", *asterisks);
  QLLog(kEncryptionLog, "*******************  %@ Error ****************************", what);
  QLLog(kEncryptionLog, "%@", *asterisks);
  QLLog(kEncryptionLog, "***Priority: %ld", priority);
  QLLog(kEncryptionLog, "***    From: %@", uri);
  QLLog(kEncryptionLog, "***      To: %@", fromURI);
  QLLog(kEncryptionLog, "***");
  if (type == HVXEncryptionTypePublicPrivate) {
    QLLog(kEncryptionLog, "Public/Private %@ failed :(", what);
    std::shared_ptr<::HVXPublicKeyStorage> store = ::HVXPublicKeyStorage::sharedInstance();
    std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
    // An empty token is treated like an absent one: both store lookups are skipped and the remote
    // identity and key are logged as null.
    const bool hasToken = token && !token->empty();
    std::optional<hvx::Data> remoteKey = store && hasToken ? store->publicKeyForTokenForURIFromURIForService(
                                                                 *token, uri, fromURI, service.value_or(""))
                                                           : std::nullopt;
    // The keys are fetched again for the log, not handed over by the failed step, so they may
    // differ from the ones it used if a key changed in between.
    std::optional<std::vector<uint8_t>> localData = keys ? keys->publicCryptoneData() : std::nullopt;
    std::shared_ptr<CRNFullIdentity> local = keys ? keys->copyCryptoneIdentity() : nullptr;
    std::shared_ptr<CRNPublicIdentity> peer =
        store && hasToken ? store->copyPublicIdentityForTokenForURIFromURIForServicePriority(
                                *token, uri, fromURI, service.value_or(""), priority)
                          : nullptr;
    QLLog(kEncryptionLog, " => Current local publicIdentity: %@", local);
    QLLog(kEncryptionLog, " => Current local publicIdentity data: %@", localData);
    QLLog(kEncryptionLog, " => Current remote publicIdentity: %@", peer);
    QLLog(kEncryptionLog, " => Current remote public key data: %@", remoteKey);
    QLLog(kEncryptionLog, " => Is remote: %@", yesNo(remote));
    QLLog(kEncryptionLog, " => Token: %@", token);
  } else if (type == HVXEncryptionTypeNone) {
    // The encrypt and decrypt operations do not report this type. A type matching no branch gets
    // just the banner, the two URIs and the priority.
    QLLog(kEncryptionLog, "  Plain text encryption error? This is non-sensical");
  }
  QLLog(kEncryptionLog, "%@", *asterisks);
}

}  // namespace hvx::encryption
