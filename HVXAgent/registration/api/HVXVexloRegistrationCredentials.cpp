// The record's credentials kept outside it: the authentication token (password manager for
// account records, the store's phone-number signature for phone-number records) and the
// authentication certificate (the store, under hvxUserID).
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/RegistrationPasswordManager.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"

using hvx::registration::RegistrationPasswordManager;

namespace {

// An absent credential and an empty one both count as missing here.
bool nonEmptyCredential(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Type 0 answers from the store's signature; other types ask the password manager. That second
// path can also change the record, filling in a missing self handle or profile ID from the answer,
// so this getter is not a pure read.
std::optional<hvx::SensitiveString> HVXVexloRegistration::authenticationToken() {
  if (registrationType_ == 0) {
    auto store = HVXVexloRegistrationKeychainManager::sharedInstance();
    // The main ID kept beside the signature is not needed here, hence the null out-parameter.
    std::optional<std::string> signature = store ? store->smsSignatureAndMainID(nullptr) : std::nullopt;
    QLLog("** Returning SMS authentication token: %@", QLTruncatedLoggingStringForString(signature.value_or("")));
    if (!signature) return std::nullopt;
    return hvx::SensitiveString(*signature);
  }
  auto passwords = RegistrationPasswordManager::sharedInstance();
  if (!passwords) {
    QLWarn("Password manager not yet available, no auth token for %@", QLTruncatedLoggingStringForString(mainID_.value_or("")));
    return std::nullopt;
  }
  const std::string username = hvx::asciiLowercase(mainID_.value_or(""));
  std::optional<hvx::registration::FetchedAuthToken> fetched =
      passwords->fetchAuthTokenForProfileIDUsernameService(profileID_, username, serviceType_.value_or(""));
  if (!fetched) {
    QLLog("No auth token answer for account %@", QLTruncatedLoggingStringForString(username));
    return std::nullopt;
  }
  // The record's own handle wins, and the fetched one only fills a gap. The repairs come before
  // the empty-token check, so an answer without a usable token still completes the record.
  if (!nonEmptyCredential(ksHandle_) && nonEmptyCredential(fetched->selfHandle)) {
    ksHandle_ = fetched->selfHandle;
    QLLog("  ** Fixed Self ID to be: %@", QLTruncatedLoggingStringForString(*ksHandle_));
  }
  // The lookup above has already used the old profile ID; the repaired one takes effect from the
  // next call.
  if (!nonEmptyCredential(profileID_) && nonEmptyCredential(fetched->profileID)) {
    profileID_ = fetched->profileID;
    QLLog("  ** Fixed Profile ID to be: %@", QLTruncatedLoggingStringForString(*profileID_));
  }
  QLLog("Fetched auth token for account %@: %@", QLTruncatedLoggingStringForString(username), fetched->token);
  // An account answer with an empty token is reported as no token, although the fetch itself
  // succeeded.
  if (fetched->token.empty()) return std::nullopt;
  return fetched->token;
}

// Writes to the same place authenticationToken reads from for this registration type. Nothing is
// returned, so a missing store or password manager leaves the token unsaved without telling the
// caller.
void HVXVexloRegistration::setAuthenticationToken(const std::optional<hvx::SensitiveString>& token) {
  if (registrationType_ == 0) {
    QLLog("** Updating SMS authentication token to mainID: %@  token: %@",
          QLTruncatedLoggingStringForString(mainID_.value_or("")),
          QLTruncatedLoggingStringForString(token ? token->value() : std::string()));
    if (auto store = HVXVexloRegistrationKeychainManager::sharedInstance()) {
      // The main ID goes in with the signature because migrateSMSAuthToken later takes it back
      // from the store. An absent token is passed on as none.
      store->setSMSSignatureMainID(token ? std::optional<std::string>(token->value()) : std::nullopt, mainID_);
    }
    return;
  }
  auto passwords = RegistrationPasswordManager::sharedInstance();
  const std::string username = hvx::asciiLowercase(mainID_.value_or(""));
  // Without a password manager the && short-circuits and the log line reports NO.
  bool stored = passwords && passwords->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
                                 profileID_, username, serviceType_.value_or(""), token, std::nullopt, 0);
  QLLog("Updated auth token for account %@: %@", QLTruncatedLoggingStringForString(username), stored ? "YES" : "NO");
}

// None covers both a missing store and whatever the store answers as none for this user ID.
std::optional<hvx::Data> HVXVexloRegistration::authenticationCert() {
  auto store = HVXVexloRegistrationKeychainManager::sharedInstance();
  return store ? store->authenticationCertForID(hvxUserID_) : std::nullopt;
}

// Without a store the certificate is dropped silently. It is filed under the current hvxUserID_,
// so that field must be set before this call for authenticationCert to find it again.
void HVXVexloRegistration::setAuthenticationCert(const std::optional<hvx::Data>& cert) {
  if (auto store = HVXVexloRegistrationKeychainManager::sharedInstance()) store->setAuthenticationCertForID(cert, hvxUserID_);
}
