/*
 * Represents one account on a service as a dictionary of stored settings plus a shared
 * registration record, and answers questions by reading the two. Two creation paths, one from a
 * stored dictionary and one from login, type and config, check their input, build the object, fill
 * accountInfo_ and finish with _setupAccount(). An ad hoc account takes its handle, URIs and
 * certificate from the record of its primary account, which the registry finds by unique ID.
 * Registration work is passed on to the registration side. The fields have no lock; the main-queue
 * assertions stand in for one.
 */
#include "HVXAgent/accounts/HVXDAccount.h"

#include <cmath>
#include <utility>

#include "HVXAgent/accounts/AccountInfoLogForm.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/Logging.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/PhoneNumbers.h"
#include "platform/strings/VZIDs.h"

namespace hvx::accounts {

namespace {

constexpr LogHandle kAccountLog = OSLogHandleForHVXCategory("HVXDAccount");
constexpr std::string_view kLocalPairingAdHocTopic = "com.vexlo.private.ferrix.glimmerkey";

std::string key(std::string_view name) { return std::string(name); }

// A stored number read as an integer: integers as they are, reals cut toward zero, booleans as
// 0 or 1; none for anything else.
std::optional<int64_t> integerValue(const Value* value) {
  if (!value) return std::nullopt;
  if (std::optional<bool> flag = value->boolValue()) return *flag ? 1 : 0;
  if (std::optional<int64_t> integer = value->int64Value()) return integer;
  if (std::optional<double> real = value->doubleValue()) {
    double cut = std::trunc(*real);
    // Casting a double outside the int64 range is undefined behaviour, so the limits are tested
    // first. The lower one, -2^63, is itself allowed; the upper is excluded with >= because 2^63
    // is one past the largest int64. So 3.9 gives 3, -3.9 gives -3, and NaN, infinity or 1e19 give
    // none.
    if (!std::isfinite(cut) || cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(cut);
  }
  return std::nullopt;
}

std::optional<std::string> stringAt(const ValueDictionary& dictionary, std::string_view name) {
  const Value* value = dictionary.find(name);
  return value ? value->as<std::string>() : std::nullopt;
}

// Treats an empty string as missing, which makes isAdHocAccount() and primaryServiceName() agree:
// an empty primary service name means an account that is not ad hoc.
std::optional<std::string> nonEmptyStringAt(const ValueDictionary& dictionary, std::string_view name) {
  std::optional<std::string> text = stringAt(dictionary, name);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::shared_ptr<::HVXDAccountController> registry() { return ::HVXDAccountController::sharedInstance(); }

std::shared_ptr<AccountRegistrationSide> registrationSide() { return AccountRegistrationSide::sharedInstance(); }

std::string yesNo(bool flag) { return flag ? "YES" : "NO"; }

}  // namespace

// ---- creation ----

HVXDAccount::HVXDAccount(PrivateTag, std::shared_ptr<HVXDService> service, std::string uniqueID,
                         ValueDictionary accountInfo)
    : accountInfo_(std::move(accountInfo)), service_(std::move(service)), uniqueID_(std::move(uniqueID)) {}

// Rebuilds an account from its stored dictionary; bad input gives null and a warning. The order
// after construction matters: the aliases are filtered, the push topic and token entries are
// corrected, and _setupAccount() comes last so that it sees the cleaned accountInfo_.
std::shared_ptr<::HVXDAccount> HVXDAccount::initWithDictionaryServiceUniqueID(const ValueDictionary& dictionary,
                                                                              const std::shared_ptr<HVXDService>& service,
                                                                              const std::string& uniqueID) {
  logDebug(kAccountLog, "HVXDAccount initWithDictionary %@ service %@ uniqueID %@", LoggedAccountInfo(Value(dictionary)), service,
           uniqueID);
  if (uniqueID.empty()) {
    QLWarn("Tried to create an account with an empty uniqueID (%@)", LoggedAccountInfo(Value(dictionary)));
    return nullptr;
  }
  if (!service) {
    QLWarn("Tried to create an account with an empty service (%@)", LoggedAccountInfo(Value(dictionary)));
    return nullptr;
  }
  // A missing or non-numeric type reads as 0 and goes through the same validity check as a stored
  // 0.
  const int64_t accountType = integerValue(dictionary.find(kHVXServiceDefaultsAccountTypeKey)).value_or(0);
  if (!HVXIsValidAccountType(accountType)) {
    QLWarn("Tried to create an account with unknown account type %d", accountType);
    return nullptr;
  }
  auto account = std::make_shared<HVXDAccount>(PrivateTag{}, service, uniqueID, dictionary);
  account->filterStoredAliases();
  // The topic comes from the service, whatever the dictionary held, so a stale stored topic does
  // not survive loading.
  account->accountInfo_.set(key(kHVXServiceDefaultsPushTopicKey), Value(service->pushTopic()));
  // Removed from the in-memory copy, so accountSetupInfo(), which hands out a copy of
  // accountInfo_, does not carry a token that was in the loaded dictionary.
  account->accountInfo_.erase("AuthToken");
  account->_setupAccount();
  return account;
}

// Cleans the stored alias list in one pass: KS IDs go unless the service registers with them, and
// a list left with nothing but this device's phone number may be cleared. The kept entries are
// copied to a new array because the loop reads through pointers into accountInfo_, which may be
// changed only after it ends.
void HVXDAccount::filterStoredAliases() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const std::optional<std::string> phoneNumber = device ? device->telephoneNumber() : std::nullopt;
  const Value* stored = accountInfo_.find(kHVXServiceDefaultsAliasesKey);
  const Value::Array* entries = stored ? stored->arrayValue() : nullptr;
  const bool keepsKSIDs = shouldRegisterUsingKSHandle();
  Value::Array kept;
  bool keptPhoneNumber = false;
  if (entries) {
    for (const Value& entry : *entries) {
      // An entry without an alias string passes both tests and is kept as it is; it also counts
      // toward kept.size() below.
      std::optional<std::string> alias = entry.get<std::string>(kHVXServiceDefaultsAliasKey);
      if (alias && hvx::_appearsToBeKSID(*alias) && !keepsKSIDs) continue;
      if (alias && phoneNumber && *alias == *phoneNumber) keptPhoneNumber = true;
      kept.push_back(entry);
    }
  }
  // Applies only to a VexloID account on a device that supports SMS identification. With the phone
  // number as the sole alias left, the list is emptied; with the number and one e-mail address the
  // size is 2 and both stay.
  if (accountType() == kHVXAccountTypeVexloID && device && device->supportsSMSIdentification() && keptPhoneNumber &&
      kept.size() == 1) {
    kept.clear();
  }
  // An empty list is stored as no entry at all, not as an empty array.
  if (kept.empty()) {
    accountInfo_.erase(kHVXServiceDefaultsAliasesKey);
  } else {
    accountInfo_.set(key(kHVXServiceDefaultsAliasesKey), Value(std::move(kept)));
  }
}

// The path for accounts that are not ad hoc: no primary is passed, and the shared routine refuses
// a service whose ad hoc type is not 0.
std::shared_ptr<HVXDAccount> HVXDAccount::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
    const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service, const std::string& uniqueID,
    int64_t accountType, const std::optional<ValueDictionary>& accountConfig) {
  return _initWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccountIsAdHocAccount(
      loginID, service, uniqueID, accountType, accountConfig, std::nullopt, false);
}

// The ad hoc path: primaryAccount must name an account the registry can already find, so the
// primary has to be added there first.
std::shared_ptr<HVXDAccount> HVXDAccount::initAdHocAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccount(
    const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service, const std::string& uniqueID,
    int64_t accountType, const std::optional<ValueDictionary>& accountConfig,
    const std::optional<std::string>& primaryAccount) {
  return _initWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccountIsAdHocAccount(
      loginID, service, uniqueID, accountType, accountConfig, primaryAccount, true);
}

// Common creation routine. The checks all come before the object is built, so a refusal returns
// null with nothing to undo. On success the entries set here override those of accountConfig with
// the same keys, and _setupAccount() runs last.
std::shared_ptr<HVXDAccount> HVXDAccount::_initWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccountIsAdHocAccount(
    const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service, const std::string& uniqueID,
    int64_t accountType, const std::optional<ValueDictionary>& accountConfig,
    const std::optional<std::string>& primaryAccount, bool isAdHocAccount) {
  QLLog(kAccountLog, "HVXDAccount initWithLoginID %@ service %@ uniqueID %@ accountType %d",
        QLTruncatedLoggingStringForString(loginID.value_or("")), service, uniqueID, accountType);
  if (uniqueID.empty()) {
    QLWarn("Tried to create an account with an empty uniqueID (%@)", QLTruncatedLoggingStringForString(loginID.value_or("")));
    return nullptr;
  }
  if (!HVXIsValidAccountType(accountType)) {
    QLWarn("Tried to create an account with unknown account type %d", accountType);
    return nullptr;
  }
  if (!service) {
    QLWarn("Tried to create an account with an empty service (%@)", QLTruncatedLoggingStringForString(loginID.value_or("")));
    return nullptr;
  }
  std::shared_ptr<::HVXDAccount> primary;
  if (isAdHocAccount) {
    if (!primaryAccount || primaryAccount->empty()) {
      QLWarn("Tried to create an ad hoc account (loginID %@   service %@) with no primary account",
             QLTruncatedLoggingStringForString(loginID.value_or("")), service->identifier());
      return nullptr;
    }
    // Without its primary the account would lack the primary keys and pass for a primary
    // account on an ad hoc service, which a primary account may never be.
    auto accounts = registry();
    primary = accounts ? accounts->accountWithUniqueID(*primaryAccount) : nullptr;
    if (!primary || !primary->service()) {
      QLWarn("Tried to create an ad hoc account (loginID %@   service %@) with unknown primary account %@",
             QLTruncatedLoggingStringForString(loginID.value_or("")), service->identifier(), *primaryAccount);
      return nullptr;
    }
  } else if (service->adHocServiceType() != 0) {
    QLWarn("Tried to create a primary account using an ad hoc service %@", service->identifier());
    return nullptr;
  }

  // The config is the starting content, so keys not set below, such as aliases, reach
  // _setupAccount() unchanged.
  ValueDictionary accountInfo = accountConfig && !accountConfig->empty() ? *accountConfig : ValueDictionary();
  auto account = std::make_shared<HVXDAccount>(PrivateTag{}, service, uniqueID, std::move(accountInfo));
  // An empty login stores nothing, so a login already in the config stays. The login is stored as
  // given, unlike in setLoginID(), which lowers the case; login comparisons here ignore ASCII
  // case.
  if (loginID && !loginID->empty()) account->setObjectForKey(Value(*loginID), key(kHVXServiceDefaultsLoginAsKey));
  account->setObjectForKey(Value(service->identifier()), key(kHVXServiceDefaultsServiceNameKey));
  account->setObjectForKey(Value(service->pushTopic()), key(kHVXServiceDefaultsPushTopicKey));
  account->setObjectForKey(Value(accountType), key(kHVXServiceDefaultsAccountTypeKey));
  // These two entries are what make the account ad hoc: isAdHocAccount() tests the service name
  // and primaryAccount() looks up the ID.
  if (primary) {
    account->setObjectForKey(Value(primary->service()->identifier()), key(kHVXServiceDefaultsPrimaryServiceNameKey));
    account->setObjectForKey(Value(*primaryAccount), key(kHVXServiceDefaultsPrimaryAccountKey));
  }
  account->_setupAccount();
  return account;
}

// ---- fields and derived values ----

const ValueDictionary* HVXDAccount::registrationInfoDictionary() const {
  // The returned pointer refers into accountInfo_, so it is good only until that entry is changed;
  // null when the entry is missing or not a dictionary.
  const Value* value = accountInfo_.find(kHVXServiceDefaultsRegistrationInfoKey);
  return value ? value->dictionaryValue() : nullptr;
}

// Goes by the primary's service name, so an ad hoc account reports the service type of its
// primary.
std::optional<std::string> HVXDAccount::serviceType() const {
  platform::assertMainQueue();
  return HVXRegistrationServiceTypeForString(primaryServiceName());
}

int64_t HVXDAccount::accountType() const {
  platform::assertMainQueue();
  std::optional<int64_t> type = integerValue(accountInfo_.find(kHVXServiceDefaultsAccountTypeKey));
  // A value that does not fit 32 bits reads as 0, as a missing one does; 4294967297, for instance,
  // cannot end up as 1 in a caller that narrows it.
  if (!type || !std::in_range<int32_t>(*type)) return 0;
  return *type;
}

std::optional<std::string> HVXDAccount::loginID() const {
  platform::assertMainQueue();
  return stringAt(accountInfo_, kHVXServiceDefaultsLoginAsKey);
}

std::optional<std::string> HVXDAccount::displayName() const {
  platform::assertMainQueue();
  return stringAt(accountInfo_, kHVXServiceDefaultsDisplayNameKey);
}

int64_t HVXDAccount::registrationStatus() const {
  platform::assertMainQueue();
  const ValueDictionary* info = registrationInfoDictionary();
  if (!info) return 0;
  return integerValue(info->find(kHVXServiceDefaultsRegistrationInfoStatusKey)).value_or(0);
}

// -1 means there is no registration info or no number in it, and cannot be told from a stored -1.
int64_t HVXDAccount::registrationError() const {
  platform::assertMainQueue();
  const ValueDictionary* info = registrationInfoDictionary();
  if (!info) return -1;
  return integerValue(info->find(kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey)).value_or(-1);
}

int64_t HVXDAccount::registrationErrorReason() const {
  platform::assertMainQueue();
  const ValueDictionary* info = registrationInfoDictionary();
  if (!info) return -1;
  std::optional<int64_t> reason = integerValue(info->find(kHVXServiceDefaultsRegistrationInfoErrorCodeKey));
  if (!reason || !std::in_range<int32_t>(*reason)) return -1;
  return *reason;
}

// The enabled state is not read from accountInfo_; the registry is asked by unique ID, and without
// a registry the account counts as disabled.
bool HVXDAccount::isEnabled() const {
  platform::assertMainQueue();
  auto accounts = registry();
  return accounts && accounts->isEnabledAccount(uniqueID_);
}

bool HVXDAccount::isAdHocAccount() const {
  platform::assertMainQueue();
  return nonEmptyStringAt(accountInfo_, kHVXServiceDefaultsPrimaryServiceNameKey).has_value();
}

bool HVXDAccount::isUserDisabled() const {
  platform::assertMainQueue();
  return integerValue(accountInfo_.find(kHVXServiceDefaultsUserDisabled)).value_or(0) != 0;
}

// Only a positive number counts, so a stored negative value reads as not registered;
// isUserDisabled() takes any non-zero value as true.
bool HVXDAccount::hasEverRegistered() const {
  platform::assertMainQueue();
  return integerValue(accountInfo_.find(kHVXServiceDefaultsHasEverRegistered)).value_or(0) > 0;
}

std::vector<std::string> HVXDAccount::vettedAliases() const {
  platform::assertMainQueue();
  std::vector<std::string> vetted;
  const Value* value = accountInfo_.find(kHVXServiceDefaultsVettedAliasesKey);
  if (const Value::Array* items = value ? value->arrayValue() : nullptr) {
    for (const Value& item : *items) {
      if (const std::string* text = item.stringValue()) vetted.push_back(*text);
    }
  }
  return vetted;
}

std::optional<std::string> HVXDAccount::ksID() const {
  platform::assertMainQueue();
  return stringAt(accountInfo_, kHVXServiceDefaultsAuthorizationIDKey);
}

std::optional<std::string> HVXDAccount::ksHandle() const {
  platform::assertMainQueue();
  auto record = primaryRegistration();
  return record ? record->ksHandle() : std::nullopt;
}

// Reads through primaryRegistration(), so an ad hoc account gives its primary's URIs; no record or
// no URI list gives an empty list.
std::vector<std::string> HVXDAccount::uris() const {
  platform::assertMainQueue();
  auto record = primaryRegistration();
  return record && record->uris() ? *record->uris() : std::vector<std::string>();
}

std::vector<std::string> HVXDAccount::aliasStrings() const {
  platform::assertMainQueue();
  // A local account needs a URI list on its own record, not the primary's; without it the answer
  // is empty even if uris() would find some through the primary.
  if (accountType() == kHVXAccountTypeLocal && (!registrationInfo_ || !registrationInfo_->uris())) return {};
  std::vector<std::string> stripped;
  for (const std::string& uri : uris()) stripped.push_back(hvx::_stripVZIDPrefix(uri));
  return stripped;
}

// Gives the configured aliases from accountInfo_, whereas aliasStrings() reads the registration
// record. Phone numbers are canonicalised on the way out, so the result may differ in spelling
// from the stored entry.
std::vector<std::string> HVXDAccount::aliases() const {
  platform::assertMainQueue();
  std::vector<std::string> found;
  const Value* value = accountInfo_.find(kHVXServiceDefaultsAliasesKey);
  if (const Value::Array* entries = value ? value->arrayValue() : nullptr) {
    for (const Value& entry : *entries) {
      std::optional<std::string> alias = entry.get<std::string>(kHVXServiceDefaultsAliasKey);
      if (!alias || alias->empty()) continue;
      found.push_back(QLStringIsPhoneNumber(*alias) ? QLCanonicalizeFormattedString(*alias, 3) : *alias);
    }
  }
  return found;
}

// A primary account entry is ignored unless the primary service name is set too, since that name
// alone decides whether the account is ad hoc.
std::optional<std::string> HVXDAccount::primaryAccountUniqueID() const {
  platform::assertMainQueue();
  if (!isAdHocAccount()) return std::nullopt;
  return stringAt(accountInfo_, kHVXServiceDefaultsPrimaryAccountKey);
}

std::shared_ptr<::HVXDAccount> HVXDAccount::primaryAccount() const {
  platform::assertMainQueue();
  std::optional<std::string> primaryID = primaryAccountUniqueID();
  auto accounts = registry();
  if (!primaryID || !accounts) return nullptr;
  return accounts->accountWithUniqueID(*primaryID);
}

// The record that speaks for this account: its own, or for an ad hoc account the one of its
// primary. It is null when the primary cannot be found, and ksHandle(), uris() and
// _certForFromURI() then answer with nothing.
std::shared_ptr<HVXVexloRegistration> HVXDAccount::primaryRegistration() const {
  platform::assertMainQueue();
  if (!isAdHocAccount()) return registrationInfo_;
  auto primary = primaryAccount();
  return primary ? primary->registration() : nullptr;
}

std::string HVXDAccount::primaryServiceName() const {
  platform::assertMainQueue();
  if (auto name = nonEmptyStringAt(accountInfo_, kHVXServiceDefaultsPrimaryServiceNameKey)) return *name;
  return service_->identifier();
}

// Shared by adHocAccounts() and linkedAccounts() to find this account's counterparts on another
// service. The type must match; for VexloID accounts the login must too, ignoring ASCII case, with
// a missing login counted as empty. Other types match on type alone, so two phone-number accounts
// on one service both come back.
HVXDAccount::AccountList HVXDAccount::matchingAccountsOnService(const std::shared_ptr<HVXDService>& service) const {
  AccountList matching;
  auto accounts = registry();
  const int64_t type = accountType();
  if (!accounts || !HVXIsValidAccountType(type)) return matching;
  const std::string login = loginID().value_or("");
  for (const auto& candidate : accounts->accountsOnService(service)) {
    if (!candidate || candidate->accountType() != type) continue;
    if (type == kHVXAccountTypeVexloID && !hvx::asciiEqualIgnoringCase(candidate->loginID().value_or(""), login)) {
      continue;
    }
    matching.push_back(candidate);
  }
  return matching;
}

HVXDAccount::AccountList HVXDAccount::adHocAccounts() const {
  platform::assertMainQueue();
  AccountList found;
  std::optional<HVXDService::ServiceList> adHocServices = service_->adHocServices();
  if (!adHocServices) return found;
  auto accounts = registry();
  const bool localSetup = accounts && accounts->isLocalSetupEnabled();
  const int64_t type = accountType();
  for (const auto& adHocService : *adHocServices) {
    // For phone-number and VexloID accounts, a service of ad hoc type 2 passes only if its topic
    // is the local pairing one and local setup is on. Other account types skip this test but still
    // meet the paired-only test below.
    if ((type == kHVXAccountTypePhoneNumber || type == kHVXAccountTypeVexloID) && adHocService->adHocServiceType() == 2 &&
        !(hvx::asciiEqualIgnoringCase(adHocService->pushTopic(), kLocalPairingAdHocTopic) && localSetup)) {
      continue;
    }
    if (adHocService->enabledOnlyWhenPaired() && !localSetup) continue;
    AccountList matching = matchingAccountsOnService(adHocService);
    found.insert(found.end(), matching.begin(), matching.end());
  }
  return found;
}

HVXDAccount::AccountList HVXDAccount::accountAndAdHocAccounts() const {
  platform::assertMainQueue();
  // This account comes first, the ad hoc ones after it. The cast is needed because
  // shared_from_this() in a const method yields a pointer to const.
  AccountList all{std::const_pointer_cast<HVXDAccount>(shared_from_this())};
  AccountList adHoc = adHocAccounts();
  all.insert(all.end(), adHoc.begin(), adHoc.end());
  return all;
}

HVXDAccount::AccountList HVXDAccount::linkedAccounts() const {
  platform::assertMainQueue();
  AccountList found;
  std::optional<HVXDService::ServiceList> linkedServices = service_->linkedServices();
  if (!linkedServices) return found;
  for (const auto& linkedService : *linkedServices) {
    AccountList matching = matchingAccountsOnService(linkedService);
    found.insert(found.end(), matching.begin(), matching.end());
  }
  return found;
}

// Looks up in two steps: the super service's push topic gives a service from the catalogue, then
// the registry gives an account of this account's type on it. No login is passed, unlike the
// comparison in matchingAccountsOnService().
std::shared_ptr<::HVXDAccount> HVXDAccount::superAccount() const {
  platform::assertMainQueue();
  std::optional<std::string> superTopic = service_->superService();
  if (!superTopic || superTopic->empty()) return nullptr;
  auto catalogue = HVXDServiceController::sharedInstance();
  auto superService = catalogue ? catalogue->serviceWithPushTopic(*superTopic) : nullptr;
  auto accounts = registry();
  if (!superService || !accounts) return nullptr;
  return accounts->accountOnServiceWithType(superService, accountType());
}

// Being enabled comes first for every type. A local account then needs nothing more, a
// phone-number account must be registered, and a VexloID account must be registered and have a
// usable alias.
bool HVXDAccount::isUsableForSending() const {
  platform::assertMainQueue();
  if (!isEnabled()) return false;
  switch (accountType()) {
    case kHVXAccountTypeLocal: return true;
    case kHVXAccountTypePhoneNumber: return isRegistered();
    case kHVXAccountTypeVexloID: {
      if (!isRegistered()) return false;
      std::vector<std::string> own = aliases();
      if (own.empty()) return false;
      // A single alias equal to the sentinel does not count, so a list of just that gives false;
      // with two or more aliases the content is not checked.
      if (own.size() == 1) return !hvx::asciiEqualIgnoringCase(own.front(), kHVXServiceDefaultsSentinelAlias);
      return true;
    }
    default: return false;
  }
}

bool HVXDAccount::shouldRegisterUsingKSHandle() const {
  platform::assertMainQueue();
  return service_->shouldRegisterUsingKSHandle();
}

bool HVXDAccount::shouldAutoRegisterAllHandles() const {
  platform::assertMainQueue();
  return service_->shouldAutoRegisterAllHandles();
}

// Compares whole strings, case included, with the unstripped URIs; a value from aliasStrings() has
// been through prefix stripping and may not match.
bool HVXDAccount::hasAliasURI(const std::optional<std::string>& uri) const {
  platform::assertMainQueue();
  if (!uri) return false;
  for (const std::string& each : uris()) {
    if (each == *uri) return true;
  }
  return false;
}

// The URI is ignored: the record's one certificate is returned for whichever URI is asked about.
std::optional<Value> HVXDAccount::_certForFromURI(const std::string&) const {
  platform::assertMainQueue();
  auto record = primaryRegistration();
  if (!record || !record->registrationCert()) return std::nullopt;
  return Value(*record->registrationCert());
}

std::string HVXDAccount::smallDescription() const {
  platform::assertMainQueue();
  return hvx::formatLog("<%@:%@:%@:%@:%@>", service_->identifier(),
                        QLTruncatedLoggingStringForString(loginID().value_or("")),
                        HVXStringFromAccountType(accountType()), uniqueID_, yesNo(isRegistered()));
}

// Costs a registry search, as the linked accounts are looked up each time; smallDescription()
// avoids that.
std::string HVXDAccount::description() const {
  platform::assertMainQueue();
  std::vector<std::string> linkedIDs;
  for (const auto& linked : linkedAccounts()) linkedIDs.push_back(linked->uniqueID());
  return hvx::formatLog(
      "HVXDAccount: %p [Service: %@ Login: %@ UniqueID: %@ Account Type: %@ Registration: %@  Registered: %@  Linked "
      "Accounts: %@]",
      static_cast<const void*>(this), service_, QLTruncatedLoggingStringForString(loginID().value_or("")), uniqueID_,
      HVXStringFromAccountType(accountType()), registrationInfo_, yesNo(isRegistered()), linkedIDs);
}

// Works on a copy. The unique ID and service name are written last, so the live values win over
// anything stored under those keys.
ValueDictionary HVXDAccount::accountSetupInfo() const {
  platform::assertMainQueue();
  ValueDictionary info = accountInfo_;
  info.set(key(kHVXServiceDefaultsUniqueIDKey), Value(uniqueID_));
  info.set(key(kHVXServiceDefaultsServiceNameKey), Value(service_->identifier()));
  return info;
}

// ---- setters that do not write through the defaults ----

void HVXDAccount::setObjectForKey(const std::optional<Value>& object, const std::optional<std::string>& name) {
  platform::assertMainQueue();
  if (!object || !name) {
    QLWarn("Missing object %@ or key %@ when changing accountInfo", object, name);
    return;
  }
  accountInfo_.set(*name, *object);
}

void HVXDAccount::setLoginID(const std::optional<std::string>& newLoginID) {
  platform::assertMainQueue();
  const std::optional<std::string> old = loginID();
  // The presence test keeps none and an empty login apart, which value_or would make equal. A
  // login that differs only in ASCII case is no change, so it does not trigger a new registration.
  if (hvx::asciiEqualIgnoringCase(old.value_or(""), newLoginID.value_or("")) && old.has_value() == newLoginID.has_value()) {
    return;
  }
  QLLog(kAccountLog, "Login ID changed for account: %@    %@ => %@, registering", smallDescription(),
        QLTruncatedLoggingStringForString(old.value_or("")), QLTruncatedLoggingStringForString(newLoginID.value_or("")));
  std::optional<Value> lowered;
  if (newLoginID) lowered = Value(hvx::asciiLowercase(*newLoginID));
  setObjectForKey(lowered, key(kHVXServiceDefaultsLoginAsKey));
  registerAccount();
}

void HVXDAccount::authenticationChanged() {
  platform::assertMainQueue();
  QLLog(kAccountLog, "authenticationChanged called for %@", smallDescription());
}

// ---- client set-up ----

void HVXDAccount::setupAccountWithCompletionBlock(SetupHandler completion) {
  platform::assertMainQueue();
  QLLog(kAccountLog, "setupAccountWithCompletionBlock for %@", smallDescription());
  if (auto accounts = registry()) accounts->enableAccountWithUniqueID(uniqueID_);
  const int64_t status = registrationStatus();
  // Both outcomes, registered and failed, answer the handler at once; it is not stored, so
  // takeSetupHandlers() will not return it later.
  if (status == HVXRegistrationStatusRegistered || status == HVXRegistrationStatusFailed) {
    QLLog(kAccountLog, "HVXDAccount status %d, calling handler: %@", status, uniqueID_);
    if (completion) completion(shared_from_this());
    return;
  }
  if (accountType() == kHVXAccountTypeVexloID) {
    // Services that register all handles or use the KS handle need no alias list, so registration
    // starts even when aliases() is empty.
    if (shouldAutoRegisterAllHandles() || shouldRegisterUsingKSHandle()) {
      registerAccount();
    } else if (std::vector<std::string> stored = aliases(); !stored.empty()) {
      QLLog(kAccountLog, "Can configure account with aliases: %@", QLLoggingStringForArray(stored));
      registerAccount();
      if (auto side = registrationSide()) {
        side->addAliases(shared_from_this(), stored);
        side->validateAliases(shared_from_this(), stored);
      }
    } else {
      QLLog(kAccountLog, "* No aliases to configure, nothing to do here");
    }
  }
  // Kept until takeSetupHandlers() collects it, also when there was no alias to register. The
  // handler is moved into the vector, so the log line takes its address there and not from
  // completion.
  if (completion) {
    if (!setupHandlers_) setupHandlers_.emplace();
    setupHandlers_->push_back(std::move(completion));
    logDebug(kAccountLog, "Storing setup handler %p  %@", static_cast<const void*>(&setupHandlers_->back()), uniqueID_);
  }
}

// Hands the handlers over and empties the store, so each is given out once. The order is reversed:
// stored as A, B, C they come out as C, B, A. The list is reset before returning, so a handler
// stored while the caller runs these goes into a new list.
std::vector<HVXDAccount::SetupHandler> HVXDAccount::takeSetupHandlers() {
  platform::assertMainQueue();
  std::vector<SetupHandler> handlers;
  if (!setupHandlers_) return handlers;
  for (auto it = setupHandlers_->rbegin(); it != setupHandlers_->rend(); ++it) handlers.push_back(std::move(*it));
  setupHandlers_.reset();
  return handlers;
}

// ---- registration lifecycle ----

void HVXDAccount::activateRegistration() {
  platform::assertMainQueue();
  // The forwarding methods from here on pass the account through shared_from_this(), which needs
  // it to be owned by a shared_ptr. Without a registration side this call does nothing.
  if (auto side = registrationSide()) side->activateRegistration(shared_from_this());
}

void HVXDAccount::deactivateRegistration() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->deactivateRegistration(shared_from_this());
}

// Also called by setLoginID() and by the client set-up above; without a side the request is
// dropped, not queued for later.
void HVXDAccount::registerAccount() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->registerAccount(shared_from_this());
}

void HVXDAccount::refreshAdHocServiceNames() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->refreshAdHocServiceNames(shared_from_this());
}

void HVXDAccount::_reregisterAndReProvision() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->reregisterAndReProvision(shared_from_this());
}

void HVXDAccount::_issueDependantCheck() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->issueDependantCheck(shared_from_this());
}

void HVXDAccount::_updateHandles(bool force) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->updateHandles(shared_from_this(), force);
}

void HVXDAccount::gdrReAuthenticateIfNecessary() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->gdrReAuthenticateIfNecessary(shared_from_this());
}

void HVXDAccount::reIdentify() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->reIdentify(shared_from_this());
}

void HVXDAccount::reregister() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->reregister(shared_from_this());
}

void HVXDAccount::validateCredentialsWithDeliveryCompletionBlock(ValidateCredentialsCompletion completion) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) return side->validateCredentials(shared_from_this(), std::move(completion));
  completion(ValidateCredentialsAnswer{});  // no side to ask: no answer comes
}

void HVXDAccount::unregisterAccount() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->unregisterAccount(shared_from_this());
}

void HVXDAccount::authenticateAccount() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->authenticateAccount(shared_from_this());
}

void HVXDAccount::passwordUpdated() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->passwordUpdated(shared_from_this());
}

void HVXDAccount::updateAuthorizationCredentialsToken(const std::optional<std::string>& profileID,
                                                      const std::optional<std::string>& token) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->updateAuthorizationCredentialsToken(shared_from_this(), profileID, token);
}

void HVXDAccount::validateProfile() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->validateProfile(shared_from_this());
}

void HVXDAccount::_reregisterAndReidentify(bool reidentify) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->reregisterAndReidentify(shared_from_this(), reidentify);
}

void HVXDAccount::deactivateAndPurgeIdentify() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->deactivateAndPurgeIdentify(shared_from_this());
}

void HVXDAccount::setRegistrationStatusErrorAlertInfo(int64_t status, int64_t error,
                                                      const std::optional<Value>& alertInfo) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->setRegistrationStatusErrorAlertInfo(shared_from_this(), status, error, alertInfo);
}

void HVXDAccount::_updateRegistrationStatusWithErrorInfo(int64_t error, const std::optional<Value>& info) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->updateRegistrationStatusWithErrorInfo(shared_from_this(), error, info);
}

// False also when there is no side to ask, so false alone does not prove that the device is
// unregistered.
bool HVXDAccount::isDeviceRegistered() {
  platform::assertMainQueue();
  auto side = registrationSide();
  return side && side->isDeviceRegistered(shared_from_this());
}

void HVXDAccount::_ignoreIncomingPushes() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->ignoreIncomingPushes(shared_from_this());
}

void HVXDAccount::_stopRegistrationAgent() {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->stopRegistrationAgent(shared_from_this());
}

void HVXDAccount::addAliases(const std::vector<std::string>& list) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->addAliases(shared_from_this(), list);
}

void HVXDAccount::removeAliases(const std::vector<std::string>& list) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->removeAliases(shared_from_this(), list);
}

void HVXDAccount::validateAliases(const std::vector<std::string>& list) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->validateAliases(shared_from_this(), list);
}

void HVXDAccount::unvalidateAliases(const std::vector<std::string>& list) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->unvalidateAliases(shared_from_this(), list);
}

// Gives 0 when there is no side to ask, which a caller cannot tell from a 0 that the side
// returned.
int64_t HVXDAccount::validationStatusForAlias(const std::string& alias) {
  platform::assertMainQueue();
  auto side = registrationSide();
  return side ? side->validationStatusForAlias(shared_from_this(), alias) : 0;
}

void HVXDAccount::reportSpamWithMessagesToURI(const Value::Array& messages, const std::string& toURI) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) side->reportSpamWithMessagesToURI(shared_from_this(), messages, toURI);
}

// The values are passed on unchecked and in the same order; sender, message ID and target URI are
// all strings, so swapping two of them would still compile.
void HVXDAccount::reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const std::string& unknownSender,
                                                                               const std::string& messageID,
                                                                               const Value& messageServerTimestamp,
                                                                               const std::string& toURI) {
  platform::assertMainQueue();
  if (auto side = registrationSide()) {
    side->reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(shared_from_this(), unknownSender, messageID,
                                                                       messageServerTimestamp, toURI);
  }
}

}  // namespace hvx::accounts
