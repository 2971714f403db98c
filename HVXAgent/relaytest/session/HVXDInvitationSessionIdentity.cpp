// The account-derived identity of an invitation session.
#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relaytest {

namespace {

// Answers who the session is by looking up the account under uniqueID_ on each call, so the
// answers follow changes to the account and are empty once it is gone. Plain text values are read
// from the account info through accountInfoText. The caller URI is chosen from the primary
// registration, and the caller certificate is fetched from the keychain for the account that
// hvxAccountForCallType picks. The private key is the exception: it is loaded through the registry
// and then kept in the session.
const hvx::LogHandle kInvitationIdentityLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");

// Formats IDs for the log, each truncated. A size above 1 means something follows the opening
// bracket, so the comma goes between entries; an empty list gives "()".
std::string invitationIdentityList(const std::vector<std::string>& ids) {
  std::string text = "(";
  for (const std::string& id : ids) {
    if (text.size() > 1) text += ", ";
    text += QLTruncatedLoggingStringForString(id);
  }
  return text + ")";
}

}  // namespace

// Returns null both when there is no account controller and when it has no account with this ID.
// Callers have to test the result.
std::shared_ptr<HVXDAccount> HVXDInvitationSession::account() const {
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  return accounts ? accounts->accountWithUniqueID(uniqueID_) : nullptr;
}

// A missing account, a missing key and a value that is no string all give nullopt. The text is
// copied out, because the pointer refers to the local info dictionary.
std::optional<std::string> HVXDInvitationSession::accountInfoText(std::string_view key) const {
  std::shared_ptr<HVXDAccount> found = account();
  if (!found) return std::nullopt;
  const hvx::ValueDictionary info = found->accountInfo();
  const hvx::Value* value = info.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> HVXDInvitationSession::regionID() const {
  return accountInfoText(kHVXServiceDefaultsProfileRegionIDKey);
}
std::optional<std::string> HVXDInvitationSession::profileID() const {
  return accountInfoText(kHVXServiceDefaultsAuthorizationIDKey);
}
std::optional<std::string> HVXDInvitationSession::regionBasePhoneNumber() const {
  return accountInfoText(kHVXServiceDefaultsProfileBaseNumberKey);
}
std::optional<std::string> HVXDInvitationSession::regionServerContext() const {
  return accountInfoText(kHVXServiceDefaultsProfileServerContextKey);
}

std::optional<std::string> HVXDInvitationSession::userID() const {
  std::shared_ptr<HVXDAccount> found = account();
  return found ? found->loginID() : std::nullopt;
}

// The login ID is used as the phone number without a look at the account type. The incoming filter
// relies on it just for accounts that are not of type 1, and compares type 1 accounts by
// profileID.
std::optional<std::string> HVXDInvitationSession::phoneNumber() const { return userID(); }

bool HVXDInvitationSession::isDeviceRegistered() const {
  std::shared_ptr<HVXDAccount> found = account();
  return found && found->isRegistered();
}

// Picks the URI this device calls from. Whatever the caller ID logic prefers, the result is one of
// the registration's URIs or nullopt, so a URI that is not registered is never returned.
std::optional<std::string> HVXDInvitationSession::callerURI() const {
  std::shared_ptr<HVXDAccount> found = account();
  std::shared_ptr<HVXVexloRegistration> registration = found ? found->primaryRegistration() : nullptr;
  // No account, no registration and a registration without URIs all end as an empty list. Past the
  // check below, found and registration are therefore set.
  const std::vector<std::string> uris =
      registration && registration->uris() ? *registration->uris() : std::vector<std::string>{};
  if (uris.empty()) {
    QLWarn(kInvitationIdentityLog, "callerURI - No bindings !!");
    return std::nullopt;
  }
  std::vector<std::string> plainIDs;
  // The choice is made among bare IDs; the prefix is put back further down to compare with the
  // registered URIs.
  for (const std::string& uri : uris) plainIDs.push_back(hvx::_stripVZIDPrefix(uri));

  const hvx::ValueDictionary info = found->accountInfo();
  const hvx::Value* displayName = info.find(kHVXServiceDefaultsDisplayNameKey);
  const std::string* displayText = displayName ? displayName->stringValue() : nullptr;
  std::shared_ptr<HVXDService> service = found->service();
  const bool prefersPhoneNumbers = service && HVXPrefersPhoneNumbersForServiceIdentifier(service->identifier());
  const std::optional<std::string> chosen =
      HVXCopyCallerID(displayText ? std::optional<std::string>(*displayText) : std::nullopt, plainIDs, std::nullopt,
                      false, prefersPhoneNumbers);
  QLLog(kInvitationIdentityLog, "%@ callerID - choosing %@ from %@", description(),
        QLTruncatedLoggingStringForString(chosen.value_or("")), invitationIdentityList(plainIDs));

  std::string callerID = hvx::asciiLowercase(chosen.value_or(""));
  const std::vector<std::string> aliases = found->aliases();
  const bool isAlias = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
    return hvx::asciiEqualIgnoringCase(alias, callerID);
  });
  // The choice is dropped when it is empty, not an alias of the account, or looks like a KSID. The
  // first alias that does not look like a KSID replaces it; if there is none, the choice stays and
  // the lookup below decides.
  if (callerID.empty() || !isAlias || hvx::_appearsToBeKSID(callerID)) {
    auto usable = std::find_if(aliases.begin(), aliases.end(),
                               [](const std::string& alias) { return !hvx::_appearsToBeKSID(alias); });
    if (usable != aliases.end()) callerID = *usable;
  }
  // The URI form is needed again because the search compares whole strings, prefix included.
  const std::string uri = hvx::_URIFromVZIDType(callerID, hvx::_VZBestGuessVZIDType(callerID));
  if (std::find(uris.begin(), uris.end(), uri) != uris.end()) return uri;
  if (hvx::asciiEqualIgnoringCase(uri, kHVXServiceDefaultsSentinelAlias)) {
    QLWarn(kInvitationIdentityLog, " ** Selected display ID: %@  was not in URIs set: %@",
           QLTruncatedLoggingStringForString(uri), invitationIdentityList(uris));
  }
  // The first registered URI is the fallback; the list was checked to be non-empty above.
  return uris.front();
}

// Call types other than 1 use the session's own account, registered or not. Audio needs an account
// of the same type with registration status 5, first one with the same login ID, then any. Without
// an own account there is no type to compare, so audio gives null even if others are registered.
std::shared_ptr<HVXDAccount> HVXDInvitationSession::hvxAccountForCallType(int64_t callType) const {
  std::shared_ptr<HVXDAccount> own = account();
  if (callType != 1) {
    if (!own) QLWarn(kInvitationIdentityLog, "No account available for video calls (%@)", uniqueID_);
    return own;
  }
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (own && accounts) {
    const HVXDAccountController::AccountList all = accounts->accounts();
    std::shared_ptr<HVXDAccount> match;
    // The loop does not stop at a match, so with several matching accounts the last one in the
    // list is used. The own account is a candidate like the others.
    for (const std::shared_ptr<HVXDAccount>& candidate : all) {
      if (!candidate || candidate->accountType() != own->accountType() || candidate->registrationStatus() != 5)
        continue;
      // A missing login ID is read as empty, so two accounts that both lack one count as equal.
      if (hvx::asciiEqualIgnoringCase(candidate->loginID().value_or(""), own->loginID().value_or("")))
        match = candidate;
    }
    if (match) return match;
    // Second pass, reached when no registered account has the same login ID; that condition is
    // dropped, and again the last match is used.
    for (const std::shared_ptr<HVXDAccount>& candidate : all) {
      if (candidate && candidate->accountType() == own->accountType() && candidate->registrationStatus() == 5) {
        match = candidate;
      }
    }
    if (match) return match;
  }
  QLWarn(kInvitationIdentityLog, "No account available for audio calls (%@)", uniqueID_);
  return nullptr;
}

// Finds the certificate in the stored registration of the account for this call type. A missing
// account, keychain manager, stored registration or certificate all end in nullopt with a warning.
std::optional<hvx::Data> HVXDInvitationSession::callerCertForCallType(int64_t callType) const {
  std::shared_ptr<HVXDAccount> found = hvxAccountForCallType(callType);
  QLLog(kInvitationIdentityLog, "  =>  Found account: %@", found ? found->smallDescription() : std::string("none"));
  std::optional<hvx::Data> cert;
  std::shared_ptr<HVXVexloRegistrationKeychainManager> keychain = HVXVexloRegistrationKeychainManager::sharedInstance();
  if (found && keychain) {
    const hvx::ValueDictionary info = found->accountInfo();
    std::string serviceName;
    // The primary service name has priority over the plain one. Empty strings are skipped, so they
    // do not hide a usable second entry.
    for (std::string_view key : {kHVXServiceDefaultsPrimaryServiceNameKey, kHVXServiceDefaultsServiceNameKey}) {
      const hvx::Value* value = info.find(key);
      if (value && value->stringValue() && !value->stringValue()->empty()) {
        serviceName = *value->stringValue();
        break;
      }
    }
    // An account read back from a store written without its service name still has a service.
    if (serviceName.empty() && found->service()) serviceName = found->service()->identifier();
    // The value that tells registrations of one type apart: a fixed text for type 0, the login ID
    // for type 1. Other types are looked up without one.
    std::optional<std::string> comparison;
    if (found->accountType() == 0) comparison = "phone-number-registration";
    if (found->accountType() == 1) comparison = found->loginID();
    std::shared_ptr<HVXVexloRegistration> stored = keychain->registrationWithServiceTypeRegistrationTypeValue(
        HVXRegistrationServiceTypeForString(serviceName), found->accountType(), comparison);
    if (stored) cert = stored->registrationCert();
  }
  if (cert) {
    QLLog(kInvitationIdentityLog, "  =>  Returning caller cert: %d bytes", static_cast<int64_t>(cert->size()));
  } else {
    QLWarn(kInvitationIdentityLog, " ** No caller Cert!");
  }
  return cert;
}

// Loads the key on first use and then returns the kept one. While a keychain migration is pending
// privateIdentityLoaded_ stays false, so the next call tries again. Any other outcome is final for
// this session, including a null key.
hvx::crypto::KeyRef HVXDInvitationSession::callerPrivateKey() {
  if (!privateIdentityLoaded_) {
    std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();
    hvx::crypto::KeyRef loaded;
    bool needsMigration = false;
    if (registry) registry->copyPrivateKey(&loaded, &needsMigration);
    privateKey_ = std::move(loaded);
    if (needsMigration) {
      QLWarn(kInvitationIdentityLog, "********** Keychain upgrade pending can't load private key yet **********");
    } else {
      privateIdentityLoaded_ = true;
    }
  }
  if (!privateKey_) QLWarn(kInvitationIdentityLog, "********** Requesting private key but it's NULL ********** ");
  return privateKey_;
}

}  // namespace hvx::relaytest
