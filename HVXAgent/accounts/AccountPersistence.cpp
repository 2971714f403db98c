/*
 * Times the saving of accounts and moves them between memory and preference domains. A change
 * request starts or restarts a delayed save that runs the callback given at creation; a flush at
 * process exit runs the same callback early if a save is still waiting. The static functions read,
 * write and empty a single domain and use no state of the object, so the callback can call them
 * for each service.
 */
#include "HVXAgent/accounts/AccountPersistence.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "HVXAgent/accounts/AccountControllerNames.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/process/Process.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/value/Value.h"

namespace hvx::accounts {
namespace {

// The quiet time before a save, times the trusted override's scale where it shortens it.
double accountSaveDelay() {
  // With a scale of 0.2 the 5 s wait becomes 1 s.
  return trustedDomainShortenedSeconds(kSaveDelayScaleDomain, kSaveDelayScaleKey, kDelayedSaveDelay);
}

}  // namespace

std::shared_ptr<AccountPersistence> AccountPersistence::create(std::function<bool()> storeAll) {
  // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared pointer
  // is required, as scheduleSave calls shared_from_this.
  std::shared_ptr<AccountPersistence> persistence(new AccountPersistence(std::move(storeAll)));
  // A save still pending when the daemon exits is written by the exit itself.
  std::weak_ptr<AccountPersistence> weak = persistence;
  // The weak reference keeps this registration from extending the object's life.
  platform::Process::registerPreExitFlush(kPreExitFlushName, [weak] {
    if (auto strong = weak.lock()) strong->flushPendingSave();
  });
  return persistence;
}

AccountPersistence::AccountPersistence(std::function<bool()> storeAll) : storeAll_(std::move(storeAll)) {}

AccountPersistence::~AccountPersistence() {
  platform::Process::unregisterPreExitFlush(kPreExitFlushName);
  platform::DelayedPerform::cancelAll(this);
}

void AccountPersistence::scheduleSave() {
  // Each call replaces the pending one: requests at 0, 2 and 4 s give one save at 9 s.
  platform::DelayedPerform::reschedule(shared_from_this(), kDelayedSaveOperation, accountSaveDelay(),
                                       [](AccountPersistence& persistence) { persistence.storeAll_(); });
}

bool AccountPersistence::isSavePending() const {
  return platform::DelayedPerform::pendingCount(this, kDelayedSaveOperation) > 0;
}

void AccountPersistence::flushPendingSave() {
  if (!isSavePending()) return;
  // Cancelled before storing, so the delayed save does not write the same accounts a second time.
  platform::DelayedPerform::cancel(this, kDelayedSaveOperation);
  storeAll_();
}

StoredServiceAccounts AccountPersistence::readServiceDomain(const std::string& domain,
                                                            const std::optional<std::string>& legacyDomain,
                                                            std::string& chosenDomain,
                                                            std::vector<std::string>& keys) {
  // The service domain, else the legacy one: the first that holds any key.
  chosenDomain = domain;
  keys = QLCopyDomainKeyList(domain);
  // Any key in the first domain, even one unrelated to accounts, rules out the legacy one. If both
  // are empty, `chosenDomain` still ends up naming the legacy domain.
  if (keys.empty() && legacyDomain) {
    chosenDomain = *legacyDomain;
    keys = QLCopyDomainKeyList(*legacyDomain);
  }
  if (keys.empty()) return {};
  return StoredServiceAccounts::fromDomainValues(QLCopyDomainValues(chosenDomain), chosenDomain);
}

bool AccountPersistence::writeServiceDomain(const std::string& domain, const AccountList& accounts,
                                            const std::function<bool(const std::string&)>& isEnabled) {
  hvx::ValueDictionary stored;
  hvx::Value::Array enabled;
  for (const std::shared_ptr<::HVXDAccount>& account : accounts) {
    const std::string uniqueID = account->uniqueID();
    // The unique ID is the dictionary key, so an account without one cannot be stored. If no
    // account has one, the domain is treated as having no accounts.
    if (uniqueID.empty()) continue;
    stored.set(uniqueID, hvx::Value(account->accountInfo()));
    if (isEnabled(uniqueID)) enabled.emplace_back(uniqueID);
  }
  const std::string accountsKey(kHVXServiceDefaultsAccounts);
  const std::string enabledKey(kHVXServiceDefaultsEnabledAccounts);
  if (stored.empty()) return QLSetDomainValues(domain, {}, {accountsKey, enabledKey});
  hvx::ValueDictionary values;
  values.set(accountsKey, hvx::Value(std::move(stored)));
  // Written even when empty, so that disabling the last enabled account replaces the old list.
  values.set(enabledKey, hvx::Value(std::move(enabled)));
  return QLSetDomainValues(domain, values, {});
}

void AccountPersistence::clearDomain(const std::string& domain, const std::vector<std::string>& keys) {
  QLSetDomainValues(domain, {}, keys);
  QLSyncronizeDomainPreferences(domain);
}

}  // namespace hvx::accounts
