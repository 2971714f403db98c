/*
 * Passes token and password calls on to PXPasswordManager and turns its results into the answer
 * types of the authentication code. Each call looks up the manager, starts the request with a
 * block that owns the caller's completion, and copies the needed result fields into an answer.
 * onMain then queues the completion on the main queue. Without a manager the completion still gets
 * an answer by the same route: nothing stored for a fetch, cancelled for a request, false for an
 * update.
 */
#include "HVXAgent/entry/AuthenticationPasswordManagerAdapter.h"

#include <utility>

#include "platform/passwords/PXPasswordManager.h"
#include "platform/runtime/Queue.h"

namespace hvx::entry {

using namespace hvx::authentication;

namespace {

// Ends a request when there is no password manager. A default answer would not be marked as
// cancelled, so the caller could take it for a finished request without a token or password.
template <typename Answer>
Answer cancelledAnswer() {
  Answer answer;
  answer.cancelled = true;
  return answer;
}

// Runs `completion` with `answer` on the main queue.
template <typename Answer>
void onMain(AuthenticationPasswordManager::Completion<Answer> completion, Answer answer) {
  // An empty completion means nobody waits for the answer; calling an empty function object would
  // throw.
  if (!completion) return;
  // The block owns both the completion and the answer, because the frame that made them may be
  // gone when it runs. Going through the queue also keeps a completion from running inside the
  // call that asked for it, even when the manager is missing.
  platform::Queue::main().async([completion = std::move(completion), answer = std::move(answer)]() mutable {
    completion(answer);
  });
}

}  // namespace

AuthenticationPasswordManagerAdapter::AuthenticationPasswordManagerAdapter(std::shared_ptr<PXPasswordManager> passwords)
    : passwords_(std::move(passwords)) {}

std::shared_ptr<PXPasswordManager> AuthenticationPasswordManagerAdapter::passwords() const {
  // The shared instance is not stored, so it is looked up again on each call. The result can be
  // null, and each caller here checks it before use.
  return passwords_ ? passwords_ : PXPasswordManager::sharedInstance();
}

bool AuthenticationPasswordManagerAdapter::supportsAuthTokenRequests() {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  return manager && manager->supportsAuthTokenRequests();
}

void AuthenticationPasswordManagerAdapter::fetchAuthTokenForProfileIDUsernameService(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    Completion<StoredTokenAnswer> completion) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  // This is the same default answer that a failed fetch gives, so the caller handles both as
  // nothing stored.
  if (!manager) return onMain(std::move(completion), StoredTokenAnswer());
  // The null argument stands where a request ID would be returned; none is kept, so this adapter
  // has no handle on a request once it has started.
  manager->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
      profileID, username, service, nullptr,
      [completion = std::move(completion)](const PXCredentialFetchResult& result) mutable {
        // The result is only borrowed for the length of this block, so its fields are copied into
        // an answer that can travel to the main queue.
        StoredTokenAnswer answer;
        // After a failure no field is copied, not even a partial one, and the answer keeps its
        // defaults.
        if (!result.failed()) {
          answer.username = result.username;
          answer.profileID = result.profileID;
          answer.selfHandle = result.selfHandle;
          answer.token = result.passwordOrToken;
          answer.info = result.info;
          answer.status = result.accountStatus;
        }
        // The completion is moved out of the block's capture, which is why the lambda is mutable.
        // It also means the block relies on being called once for each request.
        onMain(std::move(completion), std::move(answer));
      });
}

void AuthenticationPasswordManagerAdapter::requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    bool badPassword, bool showForgotPassword, Completion<RenewedTokenAnswer> completion) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  if (!manager) return onMain(std::move(completion), cancelledAnswer<RenewedTokenAnswer>());
  manager->requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
      profileID, username, service, badPassword, showForgotPassword, nullptr,
      [completion = std::move(completion)](const PXCredentialRequestResult& result) mutable {
        // Unlike a fetch, a request has its fields copied without a test for failure. The caller
        // has to look at the cancelled flag and the status before it uses the token.
        RenewedTokenAnswer answer;
        answer.profileID = result.profileID;
        answer.selfHandle = result.selfHandle;
        answer.token = result.passwordOrToken;
        answer.info = result.info;
        answer.status = result.status;
        answer.cancelled = result.cancelled;
        onMain(std::move(completion), std::move(answer));
      });
}

void AuthenticationPasswordManagerAdapter::fetchPasswordForProfileIDUsernameService(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    Completion<StoredPasswordAnswer> completion) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  if (!manager) return onMain(std::move(completion), StoredPasswordAnswer());
  manager->fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(
      profileID, username, service, nullptr,
      [completion = std::move(completion)](const PXCredentialFetchResult& result) mutable {
        // The same result type serves token and password fetches. Here passwordOrToken holds the
        // password, and just that and the username are passed on.
        StoredPasswordAnswer answer;
        if (!result.failed()) {
          answer.username = result.username;
          answer.password = result.passwordOrToken;
        }
        onMain(std::move(completion), std::move(answer));
      });
}

void AuthenticationPasswordManagerAdapter::requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPassword(
    const std::string& username, const std::string& service, bool badPassword, bool showForgotPassword,
    bool shouldRememberPassword, Completion<PasswordPromptAnswer> completion) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  if (!manager) return onMain(std::move(completion), cancelledAnswer<PasswordPromptAnswer>());
  manager->requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
      username, service, badPassword, showForgotPassword, shouldRememberPassword, nullptr,
      [completion = std::move(completion)](const PXCredentialRequestResult& result) mutable {
        PasswordPromptAnswer answer;
        // The prompt's answer carries the password, the info and the cancelled flag; a cancelled
        // prompt is reported through the flag, so check it before using the password.
        answer.password = result.passwordOrToken;
        answer.info = result.info;
        answer.cancelled = result.cancelled;
        onMain(std::move(completion), std::move(answer));
      });
}

void AuthenticationPasswordManagerAdapter::setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    const std::optional<hvx::SensitiveString>& authToken, const std::optional<std::string>& selfHandle,
    int64_t accountStatus, Completion<bool> completion) {
  std::shared_ptr<PXPasswordManager> manager = passwords();
  // False says that the token was not stored, the same as an update that the manager reports as
  // unsuccessful.
  if (!manager) return onMain(std::move(completion), false);
  manager->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
      profileID, username, service, authToken, selfHandle, accountStatus, nullptr,
      [completion = std::move(completion)](const PXCredentialUpdateResult& result) mutable {
        // Only the success flag goes on to the caller; other details of the update result stop
        // here.
        onMain(std::move(completion), result.success);
      });
}

}  // namespace hvx::entry
