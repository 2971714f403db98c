/*
 * Keeps an account's registration record in step with the account, the keychain and the device. A
 * rebuild first tests whether the record still fits, then takes one from the keychain or fills a
 * new one, and both ways end in the same finishing step, which corrects the status and starts
 * tracking. Other methods compare stored versions and signatures to force a new registration, and
 * copy phone numbers and vetted aliases into the account's defaults. Device and key notifications
 * are observed once and handed to the accounts on a weak list. The entry points that assert it
 * must run on the main queue.
 */
#include "HVXAgent/lifecycle/RegistrationInfoMaintenance.h"

#include <algorithm>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/authentication/api/HVXVexloEmailInterface.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/RegistrationActivation.h"
#include "HVXAgent/lifecycle/RegistrationMigration.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {

namespace {

constexpr const char* kRebuildOperation = "-[HVXDAccount(Registration) _rebuildRegistrationInfo:]";
// The keychain lookup value for phone number records. Account records are looked up by their login
// ID instead.
constexpr const char* kPhoneNumberRegistrationValue = "phone-number-registration";
// The push topic that an ad hoc service of type 2 must have to be listed for a phone number or
// VexloID account; see refreshAdHocServiceNames.
constexpr std::string_view kLocalPairingAdHocTopic = "com.vexlo.private.ferrix.glimmerkey";

std::string key(std::string_view name) { return std::string(name); }

// Builds a change of a single key, the form in which most writes to the account defaults below are
// made.
hvx::ValueDictionary one(std::string_view name, hvx::Value value) {
  hvx::ValueDictionary change;
  change.set(key(name), std::move(value));
  return change;
}

// Folds a missing key, a value that gives no string and an empty string into nullopt, so callers
// test for one case.
std::optional<std::string> nonEmptyString(const hvx::ValueDictionary& info, std::string_view name) {
  const hvx::Value* value = info.find(name);
  std::optional<std::string> text = value ? value->as<std::string>() : std::nullopt;
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::shared_ptr<::HVXVexloRegistrationController> controller() {
  return ::HVXVexloRegistrationController::sharedInstance();
}

// Takes a dropped record out of the controller's pending actions, its tracking and its
// authenticated list, and out of the heartbeat. Null is accepted, because a rebuild may have had
// no old record or found none in the keychain.
void detach(const std::shared_ptr<HVXVexloRegistration>& record) {
  if (!record) return;
  if (auto registrations = controller()) {
    registrations->cancelActionsForRegistrationInfo(record);
    registrations->stopTrackingRegistration(record);
    registrations->removeAuthenticatedRegistration(record);
  }
  if (auto heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) heartbeat->removeRegistrationInfo(record);
}

// Gives nullopt both when the account has no push handler and when the handler has no token yet.
// needsRebuild treats the two alike.
std::optional<hvx::Data> handlerPushToken(const ::HVXDAccount& account) {
  const auto& handler = account.registrationFields().pushHandler;
  return handler ? handler->pushToken() : std::nullopt;
}

// Picks the version number that checkRegistration compares with the one stored in the record.
// Pellux and calling services share the invitation version, Qalmo has its own, and other service
// types use the Ferrix version.
int64_t currentApplicationVersion(const std::string& serviceType) {
  if (HVXIsPelluxRegistrationServiceType(serviceType) || HVXIsCallingRegistrationServiceType(serviceType)) {
    return HVXInvitationProtocolVersionNumber();
  }
  if (HVXIsQalmoRegistrationServiceType(serviceType)) return HVXQalmoProtocolVersionNumber();
  return HVXFerrixProtocolVersionNumber();
}

std::string versionText(const std::optional<hvx::Value>& version) { return version ? version->description() : "(null)"; }

// A missing version does not count as the same, whatever the current number is.
bool sameVersion(const std::optional<hvx::Value>& version, int64_t current) {
  return version && HVXVexloRegistration::integerValueOfNumber(*version) == current;
}

}  // namespace

// The observer blocks hold a bare pointer to this object, so they have to be gone before it is.
RegistrationInfoMaintenance::~RegistrationInfoMaintenance() {
  for (const auto& token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Every account type but the phone number one, and a null account too, maps to the account
// registration type.
int64_t RegistrationInfoMaintenance::neededRegistrationType(const Account& account) {
  return account && account->accountType() == kHVXAccountTypePhoneNumber ? kHVXRegistrationTypePhoneNumber
                                                                          : kHVXRegistrationTypeAccount;
}

// Looks for the first reason why the account's record can't be kept: none there, wrong type,
// unsupported type, another email, another push token. It changes nothing, so it also serves to
// test a record just loaded from the keychain. The account must not be null.
bool RegistrationInfoMaintenance::needsRebuild(const Account& account) {
  auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  auto monitor = QLSystemMonitor::sharedInstance();
  // Comes before the record is looked at: while the migration is pending under the first lock the
  // answer is true whatever the record holds, and rebuildRegistrationInfo knows not to act on it.
  if (keys && keys->requiresKeychainMigration() && monitor && monitor->isUnderFirstDataProtectionLock()) {
    QLLog(kRegistrationLog, "Under first lock and keychain upgrade pending, not loading registration for this account");
    return true;
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  const int64_t needed = neededRegistrationType(account);
  if (!record) {
    QLLog(kRegistrationLog, "We have no registration info, needs to be created");
    return true;
  }
  if (record->registrationType() != needed) {
    QLLog(kRegistrationLog, "Our registration types don't match, needs rebuild  (%d vs %d)", needed,
          record->registrationType());
    return true;
  }
  if (!::HVXVexloRegistrationController::systemSupportsRegistrationInfo(record)) {
    QLLog(kRegistrationLog, "Registration type is not supported: %d", record->registrationType());
    return true;
  }
  if (needed == kHVXRegistrationTypeAccount &&
      !hvx::asciiEqualIgnoringCase(account->loginID().value_or(""), record->email().value_or(""))) {
    QLLog(kRegistrationLog, "Emails are different, we need to rebuild  (%@ vs %@)",
          QLTruncatedLoggingStringForString(account->loginID().value_or("")),
          QLTruncatedLoggingStringForString(record->email().value_or("")));
    return true;
  }
  const std::optional<hvx::Data> token = handlerPushToken(*account);
  // Without a token from the handler there is nothing to compare, and the record is kept. With
  // one, a record that has a different token or none is rebuilt.
  if (!token || record->pushToken() == token) return false;
  QLLog(kRegistrationLog, "Push tokens are different, we need to rebuild  (%@ vs %@)", *token, record->pushToken());
  return true;
}

// The result says whether a rebuild is needed, not whether one took place. With `rebuild` false
// the method is a plain question; with true it also replaces the record, unless the migration is
// being waited for.
bool RegistrationInfoMaintenance::rebuildRegistrationInfo(const Account& account, bool rebuild) {
  platform::assertMainQueue();
  if (!account) return false;
  // The ad hoc and Local checks are made here instead of through passesRegistrationGuard, which
  // also demands an active registration: keychainMigrationCompleted rebuilds before it marks the
  // registration active.
  if (account->isAdHocAccount()) {
    QLWarn(kWarningLog, "Ad hoc account %@, can't call %s, ignoring...", account->uniqueID(), kRebuildOperation);
    return false;
  }
  if (account->accountType() == kHVXAccountTypeLocal) {
    QLWarn(kWarningLog, "Local account %@, can't call %s, ignoring...", account->uniqueID(), kRebuildOperation);
    return false;
  }
  // The first-lock guard answers YES without a rebuild: the migration's end rebuilds.
  auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  auto monitor = QLSystemMonitor::sharedInstance();
  const bool migrationWaits = keys && keys->requiresKeychainMigration() && monitor && monitor->isUnderFirstDataProtectionLock();
  if (!needsRebuild(account)) return false;
  if (rebuild && !migrationWaits) replaceRegistrationInfo(account);
  return true;
}

// Drops the old record, tries the one in the keychain, and creates a new one when that is missing
// or doesn't fit either. Whichever record wins, finishRegistrationInfo runs once at the end.
void RegistrationInfoMaintenance::replaceRegistrationInfo(const Account& account) {
  const std::shared_ptr<HVXVexloRegistration> old = account->registration();
  // Just a record that counts as registered is unregistered; one in another state is simply let
  // go.
  if (old && old->registrationStatus() == HVXDRegistrationStatusRegistered) {
    if (auto registrations = controller()) registrations->unregisterInfo(old);
  }
  // The account lets go of the record before it is detached. From here on a report about the old
  // record fails the identity test in passesRegistrationCallbackGuard.
  account->setRegistration(nullptr);
  detach(old);
  const int64_t needed = neededRegistrationType(account);
  const std::string value =
      needed == kHVXRegistrationTypePhoneNumber ? kPhoneNumberRegistrationValue : account->loginID().value_or("");
  auto store = ::HVXVexloRegistrationKeychainManager::sharedInstance();
  std::shared_ptr<HVXVexloRegistration> found =
      store ? store->registrationWithServiceTypeRegistrationTypeValue(account->serviceType(), needed, value) : nullptr;
  // Set even when nothing was found, and set before the check further down, because needsRebuild
  // reads the record from the account.
  account->setRegistration(found);
  if (found) {
    // These two settings belong to the account, so the values that came with the stored record are
    // overwritten.
    found->setShouldAutoRegisterAllHandles(account->shouldAutoRegisterAllHandles());
    found->setShouldRegisterUsingKSHandle(account->shouldRegisterUsingKSHandle());
    if (needed == kHVXRegistrationTypeAccount) {
      // The region known to the stored record is carried into the account's profile defaults. The
      // base number and server context are added when present; without a region ID the profile is
      // left alone.
      if (found->regionID()) {
        QLLog(kRegistrationLog, "Found pre-existing regionID %@", *found->regionID());
        QLLog(kRegistrationLog, "Found pre-existing base phone number %@",
              QLTruncatedLoggingStringForString(found->regionBasePhoneNumber().value_or("")));
        QLLog(kRegistrationLog, "Found pre-existing region context %@",
              found->regionServerContext() ? hvx::Value(*found->regionServerContext()).description() : std::string("(null)"));
        hvx::ValueDictionary profile;
        profile.set(key(kHVXServiceDefaultsProfileRegionIDKey), hvx::Value(*found->regionID()));
        if (found->regionBasePhoneNumber()) {
          profile.set(key(kHVXServiceDefaultsProfileBaseNumberKey), hvx::Value(*found->regionBasePhoneNumber()));
        }
        if (found->regionServerContext()) {
          profile.set(key(kHVXServiceDefaultsProfileServerContextKey), hvx::Value(*found->regionServerContext()));
        }
        // The same pair, 3 and -1, that updatePhoneNumberCallerID passes when it marks an alias as
        // validated.
        profile.set(key(kHVXServiceDefaultsProfileValdationStatusKey), hvx::Value(int64_t{3}));
        profile.set(key(kHVXServiceDefaultsProfileValdationErrorCodeKey), hvx::Value(int64_t{-1}));
        account->_writeAccountDefaultsForce(one(kHVXServiceDefaultsProfileKey, hvx::Value(std::move(profile))), true);
      }
      hvx::Value::Array filtered;
      // Collected before setVettedEmails below replaces the record's list. Addresses that look
      // like KS IDs are left out unless the account registers with a KS handle.
      for (const std::string& email : found->vettedEmails().value_or(std::vector<std::string>{})) {
        if (account->shouldRegisterUsingKSHandle() || !hvx::_appearsToBeKSID(email)) filtered.emplace_back(email);
      }
      // The two lists change places. If the record holds [a] and the account [b], the record ends
      // with [b] and the account's defaults with [a]. An empty list on either side is not passed
      // on, so it can't wipe the other.
      const std::vector<std::string> vetted = account->vettedAliases();
      if (!vetted.empty()) found->setVettedEmails(vetted);
      if (!filtered.empty()) {
        QLLog(kRegistrationLog, "Found pre-existing confirmedEmails emails %@", hvx::Value(filtered));
        account->_writeAccountDefaultsForce(one(kHVXServiceDefaultsVettedAliasesKey, hvx::Value(std::move(filtered))),
                                            true);
      }
    }
  } else {
    QLLog(kRegistrationLog, "Didn't find a registration in the keychain for %@ %@", account->primaryServiceName(),
          QLTruncatedLoggingStringForString(value));
  }
  // A second look with the loaded record in place: being in the keychain isn't enough, since its
  // email or push token may be out of date.
  if (found && !needsRebuild(account)) {
    QLLog(kRegistrationLog, "Using cached registration info: %@", found);
    finishRegistrationInfo(account);
    return;
  }
  // A stored record that doesn't fit is given up in the same order as the old one above:
  // unregistered if it was registered, taken off the account, then detached.
  if (found && found->registrationStatus() == HVXDRegistrationStatusRegistered) {
    if (auto registrations = controller()) registrations->unregisterInfo(found);
  }
  account->setRegistration(nullptr);
  detach(found);
  fillNewRegistrationInfo(account);
  finishRegistrationInfo(account);
}

// Builds a record from what the account and the keychain know. It is put on the account first and
// filled afterwards, and it starts as unregistered.
void RegistrationInfoMaintenance::fillNewRegistrationInfo(const Account& account) {
  auto record = HVXVexloRegistration::init();
  account->setRegistration(record);
  const std::optional<std::string> serviceType = account->serviceType();
  const int64_t needed = neededRegistrationType(account);
  record->setServiceType(serviceType);
  record->setServiceIdentifier(serviceType ? HVXRegistrationServiceIdentifierFromServiceType(*serviceType) : std::nullopt);
  record->setRegistrationStatus(HVXDRegistrationStatusUnregistered);
  record->setRegistrationType(needed);
  // Taken from the same source that needsRebuild compares with, so the new record doesn't fail the
  // token check as long as the handler's token stays the same.
  record->setPushToken(handlerPushToken(*account));
  record->setShouldAutoRegisterAllHandles(account->shouldAutoRegisterAllHandles());
  record->setShouldRegisterUsingKSHandle(account->shouldRegisterUsingKSHandle());
  bool emailSet = false;
  const std::optional<std::string> login = account->loginID();
  // A login that looks like a phone number is not stored as an email. emailSet then stays false,
  // which skips the alias step below and empties the login-as default instead.
  if (needed == kHVXRegistrationTypeAccount && login && hvx::_VZBestGuessVZIDType(*login) != kVZIDTypePhoneNumber) {
    record->setEmail(login);
    emailSet = true;
  }
  const hvx::ValueDictionary info = account->accountInfo();
  // The profile ID goes from the account to the record here. finishRegistrationInfo copies it the
  // other way when it is the account that lacks one.
  if (auto authorizationID = nonEmptyString(info, kHVXServiceDefaultsAuthorizationIDKey);
      authorizationID && authorizationID != record->profileID()) {
    QLLog(kRegistrationLog, "Setting profileID %@ onto registration", QLTruncatedLoggingStringForString(*authorizationID));
    record->setProfileID(authorizationID);
  }
  auto store = ::HVXVexloRegistrationKeychainManager::sharedInstance();
  if (needed == kHVXRegistrationTypeAccount) {
    // A registered keychain record with the same profile ID, compared without regard to case, can
    // lend its user ID to the new one. The first match ends the search. The test on profileID also
    // makes the dereference inside the loop valid.
    if (!record->userID() && record->profileID() && store) {
      for (const auto& stored : store->registrations()) {
        if (!stored || stored->registrationStatus() != HVXDRegistrationStatusRegistered) continue;
        if (!hvx::asciiEqualIgnoringCase(stored->profileID().value_or(""), *record->profileID())) continue;
        QLLog(kRegistrationLog,
              "Setting hvxUserID (for auth cert), isCDMA, and keyPairSignature on registration using existing "
              "registration with the same profileID: %@",
              stored);
        record->setHvxUserID(stored->hvxUserID());
        auto device = PXDeviceSupport::sharedInstance();
        record->setIsCDMA(hvx::Value(device && device->isC2KEquipment()));
        if (auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) record->setKeyPairSignature(keys->keyPairSignature());
        break;
      }
    }
    if (emailSet) {
      QLLog(kRegistrationLog, "Rebuilding aliases for: %@", record);
      addCandidateAliasesAndProfileRegion(*account, *record);
    } else {
      account->writeAccountDefaults(one(kHVXServiceDefaultsLoginAsKey, hvx::Value(std::string())));
    }
  } else if (store) {
    // A phone number record takes over the main ID and SMS signature held in the keychain, with
    // the signature as its authentication token. Empty values are skipped, so the record's fields
    // stay unset rather than blank.
    std::optional<std::string> mainID;
    const std::optional<std::string> signature = store->smsSignatureAndMainID(&mainID);
    if (mainID && !mainID->empty()) record->setMainID(mainID);
    if (signature && !signature->empty()) record->setAuthenticationToken(hvx::SensitiveString(*signature));
  }
  QLLog(kRegistrationLog, "Created new registration info: %@", record);
}

// The common end for a cached and a new record. Status corrections come first, then the profile ID
// and a possible repair, then the ad hoc names and candidate emails; tracking starts last, when
// the record has been filled from the account.
void RegistrationInfoMaintenance::finishRegistrationInfo(const Account& account) {
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record) return;
  // A record marked registered is kept so only if it has URIs or uses a KS handle. For example, an
  // empty URI list without KS registration turns Registered into Unregistered.
  const bool noURIs = !record->uris() || record->uris()->empty();
  if (noURIs && !record->shouldRegisterUsingKSHandle() &&
      record->registrationStatus() == HVXDRegistrationStatusRegistered) {
    QLLog(kRegistrationLog, "  We have no URIs registered, and we're not KS based, forcing unregistered");
    record->setRegistrationStatus(HVXDRegistrationStatusUnregistered);
  }
  // isDeviceRegistered also demands the certificate, so without this step the status would claim
  // more than that method accepts.
  if (!record->registrationCert() && record->registrationStatus() == HVXDRegistrationStatusRegistered) {
    QLLog(kRegistrationLog, "  We have no registration cert, forcing unregistered");
    record->setRegistrationStatus(HVXDRegistrationStatusUnregistered);
  }
  if (!nonEmptyString(account->accountInfo(), kHVXServiceDefaultsAuthorizationIDKey) && record->profileID()) {
    QLLog(kRegistrationLog, "Setting profileID %@ onto account", QLTruncatedLoggingStringForString(*record->profileID()));
    account->writeAccountDefaults(one(kHVXServiceDefaultsAuthorizationIDKey, hvx::Value(*record->profileID())));
  }
  // Two gaps call for a repair: a KS based account whose record has no KS handle, and an
  // account-type record without a profile ID. A phone number record without a profile ID is fine.
  const bool needsRepair = (account->shouldRegisterUsingKSHandle() && !record->ksHandle()) ||
                           (record->registrationType() == kHVXRegistrationTypeAccount && !record->profileID());
  const int64_t storedError = account->registrationError();
  // These stored errors win over needsRepair: the password store isn't asked even when something
  // is missing.
  if (storedError == 33 || storedError == 34) {
    QLLog(kRegistrationLog, "Not Attempting Account Repair, This is a managed VexloID");
  } else if (needsRepair) {
    QLLog(kRegistrationLog, "*** Account needs repair, let's try to pull what we can from accounts (%@)", record);
    repairFromPasswordStore(account);
  }
  refreshAdHocServiceNames(account);
  const std::vector<std::string> aliases = account->aliases();
  QLLog(kRegistrationLog, "Current aliases: %@   for: %@", QLLoggingStringForArray(aliases), account->uniqueID());
  for (const std::string& alias : aliases) {
    // Aliases with a validation status of -1 are not offered as candidates.
    if (_validationStatusForAlias(*account, alias) == -1) continue;
    QLLog(kRegistrationLog, " => adding candidate email: %@", QLTruncatedLoggingStringForString(alias));
    record->addCandidateEmail(alias);
  }
  if (auto registrations = controller()) registrations->startTrackingActiveRegistration(record);
}

// Asks the password manager for the missing IDs and returns at once, so finishRegistrationInfo
// goes on with the record as it is. What the answer brings is added and saved later.
void RegistrationInfoMaintenance::repairFromPasswordStore(const Account& account) {
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  auto passwords = PXPasswordManager::sharedInstance();
  if (!passwords || !record) return;
  // The answer comes on the password manager's queue and may find the account gone or holding
  // another record: it hops to the main queue and writes only to the record it was asked for.
  std::weak_ptr<::HVXDAccount> weakAccount = account;
  std::weak_ptr<HVXVexloRegistration> weakRecord = record;
  passwords->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
      record->profileID(), hvx::asciiLowercase(record->email().value_or("")), record->serviceType().value_or(""),
      nullptr, [weakAccount, weakRecord](const PXCredentialFetchResult& result) {
        platform::Queue::main().async([weakAccount, weakRecord, result] {
          const Account held = weakAccount.lock();
          const std::shared_ptr<HVXVexloRegistration> asked = weakRecord.lock();
          QLLog(kRegistrationLog, "*** Accounts response:   username: %@   serviceUserName: %@   profileID: %@   selfHandle: %@",
                QLTruncatedLoggingStringForString(result.username.value_or("")),
                QLTruncatedLoggingStringForString(result.service.value_or("")),
                QLTruncatedLoggingStringForString(result.profileID.value_or("")),
                QLTruncatedLoggingStringForString(result.selfHandle.value_or("")));
          // Comparing with the record that was asked for catches a rebuild that happened in the
          // meantime: the answer for the old record must not be written over the new one or into
          // the account's defaults.
          if (!held || !asked || held->registration() != asked) return;
          bool fixed = false;
          // A missing or empty handle leaves the record's own value in place, and the profile ID
          // below is treated the same way. If neither arrives, `fixed` stays false and the
          // keychain isn't written.
          if (result.selfHandle && !result.selfHandle->empty()) {
            QLLog(kRegistrationLog, "   Setting self ID: %@", QLTruncatedLoggingStringForString(*result.selfHandle));
            asked->setKSHandle(result.selfHandle);
            fixed = true;
          }
          if (result.profileID && !result.profileID->empty()) {
            QLLog(kRegistrationLog, "   Setting profile ID: %@", QLTruncatedLoggingStringForString(*result.profileID));
            asked->setProfileID(result.profileID);
            // The profile ID is written to the account as well as the record, so both sides agree
            // afterwards.
            held->_writeAccountDefaultsForce(one(kHVXServiceDefaultsAuthorizationIDKey, hvx::Value(*result.profileID)),
                                             true);
            fixed = true;
          }
          if (fixed) {
            QLLog(kRegistrationLog, "   Saving fixed account");
            asked->saveToKeychain();
          }
        });
      });
}

// Decides whether an existing record must be registered again. It compares the stored versions and
// key signature with the current ones, then looks at the two override preferences, and at most one
// registration is requested per call.
void RegistrationInfoMaintenance::checkRegistration(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record) return;
  auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  // The signature and identity checks below depend on the keys, so nothing is compared until the
  // migration is done. keychainMigrationCompleted takes the account up again.
  if (keys && keys->requiresKeychainMigration()) {
    QLLog(kRegistrationLog, "   Registration requires keychain migration, not proceeding");
    return;
  }
  const int64_t currentApplication = currentApplicationVersion(record->serviceType().value_or(""));
  const std::optional<hvx::Value> application = record->applicationVersion();
  const std::optional<hvx::Value> protocol = record->HVXVersion();
  const std::optional<hvx::Value> identity = record->identityVersion();
  std::optional<std::string> signature = record->keyPairSignature();
  const std::optional<std::string> currentSignature = keys ? keys->keyPairSignature() : std::nullopt;
  // Must come before the comparisons. A record without a signature would otherwise count as
  // different and lose its certificate, although its keys were merely migrated.
  if (!signature && keys && keys->isMigratedKeyPairSignature()) {
    record->setKeyPairSignature(currentSignature);
    record->saveToKeychain();
    QLLog(kRegistrationLog, "Safely migrating key pair signature over: %@", currentSignature.value_or("(null)"));
    signature = currentSignature;
  }
  // Starts as true and is cleared by the last branch alone, so each difference found in the chain
  // needs no more than its log line.
  bool force = true;
  const std::string current = std::to_string(HVXIDProtocolVersionNumber());
  // The first branch that applies decides, and later ones may rely on it. With both versions
  // missing it is taken for a new install; with just the protocol missing, the next branch reports
  // that, and from there on the protocol is known to be present.
  if (!application && !protocol) {
    QLLog(kRegistrationLog, "Registration protocols are empty, this is probably a new install, we'll force a register");
  } else if (!protocol) {
    QLLog(kRegistrationLog, "Registration identity protocol version is empty, we'll force a server registration   (%@ -> %@)",
          versionText(protocol), current);
  } else if (!sameVersion(protocol, HVXIDProtocolVersionNumber())) {
    QLLog(kRegistrationLog,
          "Registration identity protocol versions different, we'll force a server registration   (%@ -> %@)",
          versionText(protocol), current);
  } else if (!sameVersion(identity, HVXIdentityVersionNumber())) {
    QLLog(kRegistrationLog, "Registration identity versions different, we'll force a server registration   (%@ -> %@)",
          versionText(identity), std::to_string(HVXIdentityVersionNumber()));
  } else if (!application) {
    QLLog(kRegistrationLog,
          "Registration application protocol version is empty, we'll force a server registration   (%@ -> %@)",
          versionText(application), std::to_string(currentApplication));
  } else if (!sameVersion(application, currentApplication)) {
    QLLog(kRegistrationLog,
          "Registration application protocol versions are different, we'll force a server registration   (%@ -> %@)",
          versionText(application), std::to_string(currentApplication));
  } else if (!signature || signature != currentSignature) {
    QLLog(kRegistrationLog,
          "Registration key pair signatures are different (%@ -> %@), clearing cert - forcing redentification",
          signature.value_or("(null)"), currentSignature.value_or("(null)"));
    // Unlike the version differences, changed keys also cost the record its certificate, so
    // isDeviceRegistered answers false from here on if this is the account's primary record.
    record->setRegistrationCert(std::nullopt);
  } else if (keys && keys->needsPublicDataUpdated()) {
    QLLog(kRegistrationLog, "Message Protection Public Data Needs Update, we'll force a re-register");
  } else {
    force = false;
  }
  // Read whatever the comparisons found. The SMS override is tested first; if both are set, this
  // call resets just that one, and the other forces a further registration at the next check.
  if (hvx::trustedDomainBoolForKey(kOverridesDomain, kForceSMSRegistrationKey)) {
    QLWarn(kWarningLog, "****** Someone set default for SMS re-register ******");
    record->setAuthenticationCert(std::nullopt);
    // The main ID is cleared for phone number records alone; the certificates, URIs and token go
    // for either type.
    if (record->registrationType() == kHVXRegistrationTypePhoneNumber) record->setMainID(std::nullopt);
    record->setUris(std::nullopt);
    record->setRegistrationCert(std::nullopt);
    record->setAuthenticationToken(std::nullopt);
    HVXRegistrationClearAuthenticationToken(record);
    // Switched off as soon as it is used, so that it forces one registration and not one at every
    // check.
    QLSetDomainBoolForKey(kOverridesDomain, kForceSMSRegistrationKey, false);
    force = true;
  } else if (hvx::trustedDomainBoolForKey(kOverridesDomain, kForceRegistrationKey)) {
    QLWarn(kWarningLog, "****** Someone set default for HTTP re-register ******");
    QLSetDomainBoolForKey(kOverridesDomain, kForceRegistrationKey, false);
    force = true;
  }
  if (!force) return;
  QLWarn(kWarningLog, "****** Forcing Pellux Registration ******");
  parts_.requests->_registerAccount(account);
  account->registrationFields().flags.shouldRequeryHandles = true;
}

// Copies the number of a phone number record to the places where the account shows or uses it:
// vetted aliases, login-as, display name and the alias list. Records of another type are left
// alone.
void RegistrationInfoMaintenance::updatePhoneNumberCallerID(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || record->registrationType() != kHVXRegistrationTypePhoneNumber) return;
  const std::string number = record->phoneNumber().value_or("");
  if (!number.empty()) {
    // Passing the number as the whole vetted list also removes aliases that are not it, apart from
    // those the method below keeps.
    updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(account, std::vector<std::string>{number}, std::nullopt, true);
    account->writeAccountDefaults(one(kHVXServiceDefaultsLoginAsKey, hvx::Value(number)));
    account->writeAccountDefaults(one(kHVXServiceDefaultsDisplayNameKey, hvx::Value(number)));
    // While the account is still being set up the record is not written back to the keychain.
    if (!account->duringInit()) record->saveToKeychain();
  } else {
    // Without a number the login-as and display name are blanked, and the alias steps below are
    // skipped, so the aliases stay as they were.
    hvx::ValueDictionary cleared;
    cleared.set(key(kHVXServiceDefaultsLoginAsKey), hvx::Value(std::string()));
    cleared.set(key(kHVXServiceDefaultsDisplayNameKey), hvx::Value(std::string()));
    account->writeAccountDefaults(cleared);
    if (account->isRegistered()) QLWarn(kWarningLog, "Empty phone number after registering");
    return;
  }
  // Status 3 means the number is already validated, and the list is left alone. Otherwise the list
  // is emptied, the number added, and its status set to 3 with error -1, in that order.
  if (_validationStatusForAlias(*account, number) != 3) {
    QLLog(kRegistrationLog, "Clearing out current aliases");
    account->writeAccountDefaults(one(kHVXServiceDefaultsAliasesKey, hvx::Value(hvx::Value::Array())));
    QLLog(kRegistrationLog, "Adding alias: %@", QLTruncatedLoggingStringForString(number));
    parts_.later->_addAliases(account, {number});
    QLLog(kRegistrationLog, "Setting alias as validated");
    parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(account, 3, -1, number,
                                                                                          std::nullopt, true, false);
  } else {
    QLLog(kRegistrationLog, "Account already has phone number added, not adding");
  }
}

// Makes the account's aliases follow a new vetted list: aliases missing from it are removed, those
// in it are marked validated, and the list itself is stored sorted. A missing list is handled as
// an empty one.
void RegistrationInfoMaintenance::updateVettedAliasesEmailInfoAddToCurrentHandlesIfNeeded(
    const Account& account, const std::optional<std::vector<std::string>>& vetted, const std::optional<hvx::Value>&,
    bool addToCurrentHandlesIfNeeded) {
  platform::assertMainQueue();
  if (!account) return;
  // Asked separately because an absent key and a stored empty list can both read as empty. An
  // empty list given while the key is absent therefore goes through instead of returning early.
  const bool currentPresent = account->accountInfo().find(kHVXServiceDefaultsVettedAliasesKey) != nullptr;
  const std::vector<std::string> current = account->vettedAliases();
  // Order counts in this comparison: [b, a] against [a, b] is a change and runs the whole update.
  if (vetted && currentPresent && *vetted == current) return;
  const std::vector<std::string> given = vetted.value_or(std::vector<std::string>{});
  QLLog(kRegistrationLog, "Updating vetted aliases to: %@     current: %@   ID: %@", QLLoggingStringForArray(given),
        QLLoggingStringForArray(current), account->uniqueID());
  std::vector<std::string> removed;
  const bool ksBased = account->shouldRegisterUsingKSHandle();
  for (const std::string& alias : account->aliases()) {
    // Three kinds of alias survive: the sentinel, one that is in the given list with exactly the
    // same spelling, and, for KS based accounts, a device ID. The rest are collected first and
    // removed in one call, so the list isn't changed while it is walked.
    if (hvx::asciiEqualIgnoringCase(alias, kHVXServiceDefaultsSentinelAlias)) continue;
    if (std::find(given.begin(), given.end(), alias) != given.end()) continue;
    if (ksBased && hvx::_VZIDType(alias) == kVZIDTypeDevice) continue;
    removed.push_back(alias);
  }
  parts_.later->_removeAliases(account, removed);
  auto mail = ::HVXVexloEmailInterface::sharedInstance();
  for (const std::string& handle : given) {
    parts_.later->_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
        account, 3, -1, handle, std::nullopt, addToCurrentHandlesIfNeeded, false);
    // A handle that arrives as vetted no longer needs its email watched for a confirmation.
    if (mail) mail->cancelMonitoringForEmailRegistrationInfo(handle, account->registration());
  }
  // Sorting a copy leaves the given order for the calls above. Handles that differ just in letter
  // case keep their relative order, because the sort is stable.
  std::vector<std::string> sorted = given;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return hvx::asciiCompareIgnoringCase(a, b) < 0; });
  QLLog(kRegistrationLog, "     Added: %@", QLLoggingStringForArray(sorted));
  QLLog(kRegistrationLog, "   Removed: %@", QLLoggingStringForArray(removed));
  hvx::Value::Array stored;
  for (const std::string& handle : sorted) stored.emplace_back(handle);
  // An empty list is written as a null value, not as an empty array.
  account->writeAccountDefaults(
      one(kHVXServiceDefaultsVettedAliasesKey, stored.empty() ? hvx::Value() : hvx::Value(std::move(stored))));
}

// Recomputes the whole list of ad hoc services the record registers for and replaces the old one,
// so a service that no longer qualifies drops out. An account without a service returns early and
// keeps its names.
void RegistrationInfoMaintenance::refreshAdHocServiceNames(const Account& account) {
  platform::assertMainQueue();
  if (!account || !account->service()) return;
  auto registry = ::HVXDAccountController::sharedInstance();
  // Without the controller, local setup counts as off, which excludes type 2 services and those
  // enabled only when paired.
  const bool local = registry && registry->isLocalSetupEnabled();
  const int64_t type = account->accountType();
  std::vector<std::string> names;
  for (const auto& service : account->service()->adHocServices().value_or(HVXDService::ServiceList{})) {
    if (!service) continue;
    const uint32_t adHocType = service->adHocServiceType();
    // Types 0 and 5 are left out for any account. Type 2 needs local setup, and on a phone number
    // or VexloID account the pairing topic too: with setup on, a type 2 service with another topic
    // is skipped there but can be listed for other account types.
    if (adHocType == 0 || adHocType == 5) continue;
    if (adHocType == 2 && !local) continue;
    if ((type == kHVXAccountTypePhoneNumber || type == kHVXAccountTypeVexloID) && adHocType == 2 &&
        !hvx::asciiEqualIgnoringCase(service->pushTopic(), kLocalPairingAdHocTopic)) {
      continue;
    }
    if (service->enabledOnlyWhenPaired() && !local) continue;
    names.push_back(service->identifier());
  }
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  QLLog(kRegistrationLog, "Adding ad hoc service names %@ to %@", QLLoggingStringForArray(names), record);
  if (record) record->setAdHocServiceNames(names);
}

// Needs the certificate besides the registered status. checkRegistration can clear the certificate
// without touching the status, and such a record counts as not registered.
bool RegistrationInfoMaintenance::isDeviceRegistered(const Account& account) {
  const std::shared_ptr<HVXVexloRegistration> record = account ? account->primaryRegistration() : nullptr;
  return record && record->registrationStatus() == HVXDRegistrationStatusRegistered && record->registrationCert();
}

// Relies on the order of the status constants: those above Authenticating count as authenticated.
bool RegistrationInfoMaintenance::isDeviceAuthenticated(const Account& account) {
  const std::shared_ptr<HVXVexloRegistration> record = account ? account->primaryRegistration() : nullptr;
  return record && record->registrationStatus() > HVXDRegistrationStatusAuthenticating;
}

// ---- notifications ----

void RegistrationInfoMaintenance::registerForDeviceCenterNotifications(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  PXDeviceSupport::sharedInstance();
  // The observers are installed once, with the first account, and serve the accounts added later:
  // the handlers walk the list. Installing them per account would run each handler several times
  // for one notification.
  if (tokens_.empty()) {
    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    auto observe = [this, &center](std::string name, void (RegistrationInfoMaintenance::*handler)()) {
      tokens_.push_back(center.addObserver(std::move(name), {}, std::nullopt,
                                           [this, handler](const platform::Notification&) { (this->*handler)(); }));
    };
    observe(std::string(PelluxDeviceRegistrationStateChangedNotification),
            &RegistrationInfoMaintenance::_registrationAbilityChanged);
    observe(HVXVexloRegistrationKeyManagerPrivateIdentityRebuiltNotification, &RegistrationInfoMaintenance::_identityReloaded);
    observe(HVXVexloRegistrationKeyManagerPrivateIdentityRegeneratedNotification,
            &RegistrationInfoMaintenance::_identityRegenerated);
    observe(HVXVexloRegistrationKeyManagerKeychainMigrationComplete,
            &RegistrationInfoMaintenance::_keychainMigrationComplete);
  }
  // Registering an account twice leaves one entry, so a notification reaches it once.
  for (const auto& weak : observing_) {
    if (weak.lock() == account) return;
  }
  // Held weakly, so being on the list doesn't keep an account alive.
  observing_.push_back(account);
}

void RegistrationInfoMaintenance::deregisterDeviceCenterNotifications(const Account& account) {
  platform::assertMainQueue();
  // Entries of accounts that are gone are swept out along with the given one. The observers stay
  // when the list becomes empty; the handlers then find no account to work on.
  std::erase_if(observing_, [&](const std::weak_ptr<::HVXDAccount>& weak) {
    const Account held = weak.lock();
    return !held || held == account;
  });
}

// Returns strong references in a separate vector. The accounts stay alive while a handler works
// through them, and a handler may add or remove observers without disturbing its loop.
std::vector<Account> RegistrationInfoMaintenance::observingAccounts() {
  std::vector<Account> accounts;
  std::erase_if(observing_, [](const std::weak_ptr<::HVXDAccount>& weak) { return weak.expired(); });
  for (const auto& weak : observing_) {
    if (Account held = weak.lock()) accounts.push_back(std::move(held));
  }
  return accounts;
}

void RegistrationInfoMaintenance::_registrationAbilityChanged() {
  for (const Account& account : observingAccounts()) {
    QLLog(kRegistrationLog, "Device Controller says I should maybe try to re-register now: %@", account->uniqueID());
    // The record is brought up to date first, because the test that follows looks at the outcome:
    // a record that was replaced and is unregistered leads to a registration, one still registered
    // with its certificate does not.
    rebuildRegistrationInfo(account, true);
    if (!isDeviceRegistered(account)) {
      QLLog(kRegistrationLog, "This indeed necessitated a re-register, kicking it off: %@", account->uniqueID());
      parts_.requests->_registerAccount(account);
    }
  }
}

void RegistrationInfoMaintenance::_identityReloaded() {
  // The identity is the device's, not an account's: purge it once for this notification, and
  // ignore the "rebuilt" that the purge's own reload posts.
  if (purgingIdentity_) return;
  // Collected before the purge, and the same accounts are registered again after it. With no
  // account observing, the identity is not purged.
  const std::vector<Account> accounts = observingAccounts();
  if (accounts.empty()) return;
  for (const Account& account : accounts) {
    QLWarn(kWarningLog, "***** Identity reloaded: purge, and reregister myself: %@", account->smallDescription());
  }
  if (auto keys = ::HVXVexloRegistrationKeyManager::sharedInstance()) {
    // The flag covers just the purge call itself, so a "rebuilt" notification that arrives after
    // it is handled as a new one.
    purgingIdentity_ = true;
    keys->purgeCryptoneIdentity();
    purgingIdentity_ = false;
  }
  // A second loop, so that no account starts to register again before the shared identity has been
  // purged.
  for (const Account& account : accounts) parts_.requests->reregister(account);
}

// There is no purge here, unlike for a reloaded identity: the accounts just register again.
void RegistrationInfoMaintenance::_identityRegenerated() {
  for (const Account& account : observingAccounts()) {
    QLWarn(kWarningLog, "***** Identity regenerated, reregistering myself: %@", account->smallDescription());
    parts_.requests->reregister(account);
  }
}

void RegistrationInfoMaintenance::_keychainMigrationComplete() {
  for (const Account& account : observingAccounts()) keychainMigrationCompleted(account);
}

// Takes up the work that was put off while the migration was pending: needsRebuild had answered
// true without a rebuild, and checkRegistration had returned early. A disabled account is left as
// it is.
void RegistrationInfoMaintenance::keychainMigrationCompleted(const Account& account) {
  QLWarn(kWarningLog, "***** Keychain migration completed");
  if (!account->isEnabled()) {
    QLLog(kRegistrationLog, "Account %@ is disabled, ignoring...", account->smallDescription());
    return;
  }
  rebuildRegistrationInfo(account, true);
  account->registrationFields().flags.isRegistrationActive = true;
  // Read after the rebuild, which may have put another record on the account.
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (record) {
    record->setIsDisabled(false);
    // When the old record still fitted, the rebuild returned without reaching
    // finishRegistrationInfo, and this is the call that starts the tracking.
    if (auto registrations = controller()) registrations->startTrackingActiveRegistration(record);
  }
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
  if (record && record->registrationType() == kHVXRegistrationTypePhoneNumber) {
    if (auto sms = ::HVXVexloSMSRegistrationCenter::sharedInstance()) sms->resetSMSCounterAfterCoolDown();
  }
  // Comes last, when the record, the active flag and the reported status are in place.
  registerCheckOrLeave(parts_, account);
}

}  // namespace hvx::lifecycle
