// The registry-wide dependent-registration checks, handle queries, re-authentication and peer
// ID queries: each starts the account's own request for every account that qualifies.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/RegistryAccountFacts.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/VZIDs.h"

namespace hvx::accounts {
namespace {

// A check whose expiry is less than this far ahead is due now.
constexpr double kDependentExpiryMargin = 1.0;

// The result code of the account's last dependent-registrations request; 0 when none is stored.
int64_t lastDependentResponseCode(const std::shared_ptr<HVXDAccount>& account) {
  // No record and no stored code both give 0, the value on which issueGetDependentRequest goes
  // ahead.
  std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || !record->dependantRegistrationResponseCode()) return 0;
  const Value& code = *record->dependantRegistrationResponseCode();
  if (std::optional<int64_t> integer = code.as<int64_t>()) return *integer;
  // Casting a double that int64_t can't hold is undefined behaviour, so NaN, infinities and
  // magnitudes from 9.0e18 up are turned away, just under the type's limit of about 9.22e18. A
  // value of 12.7 truncates to 12, while 1.0e19 falls through to 0 and so reads as no stored code.
  if (std::optional<double> real = code.as<double>(); real && std::isfinite(*real) && std::fabs(*real) < 9.0e18) {
    return static_cast<int64_t>(*real);
  }
  return 0;
}

// With an expiry of 1000.5 and a clock of 1000.0 the difference is 0.5, below the margin, so the
// list is due; at 1001.0 it is exactly 1.0 and not yet due. An expiry already past gives a
// negative difference and is due as well. Without a stored expiry the answer is false, so
// updateExpiredDependent does not start a first request.
bool dependentListExpiresSoon(const std::shared_ptr<HVXDAccount>& account) {
  std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || !record->dependantRegistrationsTTL()) return false;
  return record->dependantRegistrationsTTL()->secondsSince2001 - platform::Clock::now() < kDependentExpiryMargin;
}

}  // namespace

// The null test must stay first, since the later conditions dereference the account. The checks
// and queries here share this filter, except _resumeGDRReAuthenticateIfNecessary.
bool HVXDAccountController::isEligibleForDependentQueries(const std::shared_ptr<HVXDAccount>& account) const {
  return account && isEnabledAccount(account->uniqueID()) && account->isRegistered() && !account->isAdHocAccount();
}

void HVXDAccountController::issueGetDependentRequest() {
  platform::assertMainQueue();
  const AccountList snapshot = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : snapshot) {
    // A nonzero code from the last request holds the account back here. The single-account and
    // handle-query variants don't look at that code, so they ask again regardless.
    if (isEligibleForDependentQueries(account) && lastDependentResponseCode(account) == 0) {
      account->_issueDependantCheck();
    }
  }
}

void HVXDAccountController::issueGetDependentRequestForAccount(const std::shared_ptr<HVXDAccount>& account) {
  platform::assertMainQueue();
  if (isEligibleForDependentQueries(account)) account->_issueDependantCheck();
}

// Goes by the expiry alone: an account whose last response code was nonzero is asked again once
// its list is due.
void HVXDAccountController::updateExpiredDependent() {
  platform::assertMainQueue();
  const AccountList snapshot = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : snapshot) {
    if (isEligibleForDependentQueries(account) && dependentListExpiresSoon(account)) account->_issueDependantCheck();
  }
}

// Makes both requests for each eligible account, whatever its stored response code or expiry.
void HVXDAccountController::issueGetDependentAndGetHandlesRequest() {
  platform::assertMainQueue();
  const AccountList snapshot = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : snapshot) {
    if (!isEligibleForDependentQueries(account)) continue;
    account->_issueDependantCheck();
    account->_updateHandles(true);
  }
}

void HVXDAccountController::_resumeGDRReAuthenticateIfNecessary() {
  platform::assertMainQueue();
  const AccountList snapshot = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : snapshot) {
    // Disabled and unregistered accounts are included on purpose of the wider test: only ad hoc
    // accounts are left out, and the account itself decides whether anything is necessary.
    if (!account->isAdHocAccount()) account->gdrReAuthenticateIfNecessary();
  }
}

// Starts one query per eligible account, covering all of that account's URIs. An account that
// lacks any needed part is skipped without stopping the walk.
void HVXDAccountController::issueDependentIDQueries() {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance()) {
    queues->assertRunningOnMain();
  }
  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  if (!peers) return;
  const AccountList snapshot = indexes_.accounts();
  for (const std::shared_ptr<HVXDAccount>& account : snapshot) {
    if (!isEligibleForDependentQueries(account)) continue;
    std::optional<std::string> fromURI = account->ksHandle();
    // An empty handle is treated like a missing one, and the sender then comes from a URI guessed
    // from the login ID. With no login ID either, fromURI stays empty and the account is skipped
    // below.
    if (!fromURI || fromURI->empty()) {
      const std::optional<std::string> login = account->loginID();
      fromURI = login ? std::optional<std::string>(hvx::_bestGuessURI(*login)) : std::nullopt;
    }
    const std::vector<std::string> uris = account->uris();
    std::shared_ptr<HVXVexloRegistration> record = account->registration();
    // Read in place: the record outlives this turn of the loop.
    const std::optional<hvx::Data>* certificate = record ? &record->registrationCert() : nullptr;
    const std::string service = serviceIdentifierOf(account);
    // The certificate needs two tests: the pointer is null when there is no record, and the
    // optional it points to is empty when the record holds no certificate. Both must pass before
    // the double dereference in the call below.
    if (!fromURI || fromURI->empty() || service.empty() || !certificate || !*certificate || uris.empty()) continue;
    peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, Value(**certificate), *fromURI, service, false, false, nullptr);
  }
}

}  // namespace hvx::accounts
