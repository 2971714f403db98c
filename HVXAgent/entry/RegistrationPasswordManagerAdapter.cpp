/*
 * Translates between the registration code's token calls and the platform's password manager. The
 * fetch and the first setter block until the manager answers or its wait ends, while the last
 * setter returns at once and reports through a completion. Failures come back as no value or
 * false, without the reason.
 */
#include "HVXAgent/entry/RegistrationPasswordManagerAdapter.h"

#include <utility>

#include "platform/passwords/PXPasswordManager.h"

namespace hvx::entry {

RegistrationPasswordManagerAdapter::RegistrationPasswordManagerAdapter(std::shared_ptr<PXPasswordManager> passwords)
    : passwords_(std::move(passwords)) {}

// A manager given at construction wins; otherwise the shared one is looked up at each call, so one
// that appears after construction is still found.
std::shared_ptr<PXPasswordManager> RegistrationPasswordManagerAdapter::passwords() const {
  return passwords_ ? passwords_ : PXPasswordManager::sharedInstance();
}

std::optional<hvx::registration::FetchedAuthToken> RegistrationPasswordManagerAdapter::
    fetchAuthTokenForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                              const std::string& username, const std::string& service) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  if (!manager) return std::nullopt;
  const PXCredentialFetchResult result = manager->blockingFetchAuthToken(profileID, username, service);
  if (result.failed()) return std::nullopt;
  hvx::registration::FetchedAuthToken fetched;
  fetched.profileID = result.profileID;
  fetched.selfHandle = result.selfHandle;
  // A fetch that finds no token still succeeds, with the token left as constructed; only a failed
  // result gives none.
  if (result.passwordOrToken) fetched.token = *result.passwordOrToken;
  return fetched;
}

bool RegistrationPasswordManagerAdapter::setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>& selfHandle,
    int64_t accountStatus) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  if (!manager) return false;
  const PXCredentialUpdateResult result =
      manager->blockingSetAuthToken(profileID, username, service, token, selfHandle, accountStatus);
  // A result marked as timed out counts as a failure even if success is also set.
  return result.success && !result.timedOut;
}

void RegistrationPasswordManagerAdapter::setAuthTokenWithoutWaiting(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>& selfHandle,
    int64_t accountStatus, SetCompletion completion) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  if (!manager) {
    // Without a manager the completion runs on the calling thread before this method returns, so a
    // caller must not hold a lock that its completion takes. An absent profile ID is reported as
    // an empty string.
    if (completion) completion(profileID.value_or(std::string()), username, false);
    return;
  }
  manager->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
      profileID, username, service, token, selfHandle, accountStatus, nullptr,
      [profile = profileID.value_or(std::string()), username,
       completion = std::move(completion)](const PXCredentialUpdateResult& result) {
        // The result's username takes precedence; if it is empty, the requested one is reported,
        // so the completion can still be matched to its request.
        if (completion) completion(profile, result.username.empty() ? username : result.username, result.success);
      });
}

}  // namespace hvx::entry
