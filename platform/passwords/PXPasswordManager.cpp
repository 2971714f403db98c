/*
 * Keeps account entries in the credential store, where one entry bundles the token, password, self
 * handle, handles, profile ID and status for a user name on a service. The asynchronous and
 * blocking forms both post their work to one serial queue and differ in how the result gets back:
 * through a completion, or through a shared slot the caller waits on. The work itself sits in
 * static functions that use the shared credential store and no member of the manager. A store
 * reads the entry, applies a small change to it and writes the whole entry back, so those three
 * steps must stay together in one queue task. Requests to the user never touch the store: password
 * prompts go to prompts_, and token requests are answered as cancelled.
 */
#include "platform/passwords/PXPasswordManager.h"

#include <mutex>

#include "platform/foundation/HVXKeychainNames.h"
#include "platform/guid/StringGUID.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/passwords/PasswordManagerItem.h"
#include "platform/passwords/PasswordPrompts.h"
#include "platform/passwords/ResultSlot.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/AsciiCase.h"

using hvx::PasswordManagerItem;
using platform::KeychainStatus;

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("PasswordManager");

// An empty string counts as absent, so a caller passing "" as the profile ID is treated like one
// passing none: it can neither mismatch a stored ID nor overwrite one.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// User names are e-mail addresses or phone numbers: the log gets them truncated.
std::string loggable(const std::string& username) { return QLTruncatedLoggingStringForString(username); }

// The test engine runs a synchronous perform inline; only production needs the bound.
bool onTestEngine() { return dynamic_cast<platform::TestEngine*>(platform::Engine::installedOrNull()) != nullptr; }

// The answer of a fetch or update posted to the manager's queue. On the test engine the queue's
// earlier tasks and the posted one run inline; in production the wait is bounded.
template <typename Result>
std::optional<Result> awaitSlot(const platform::Queue& queue, hvx::ResultSlot<Result>& slot, double seconds) {
  // The answer was posted just before this call. The empty sync goes in behind it on the serial
  // queue, so the slot has been filled by the time it is taken.
  if (onTestEngine()) {
    queue.sync([] {});
    return slot.take();
  }
  // Comes back with nothing when the time runs out. The posted task is not withdrawn by that and
  // may still fill the slot later.
  return slot.waitFor(seconds);
}

}  // namespace

// The instance is held by hvx::Instances rather than by a static here, which is what lets a test
// replace or reset it.
std::shared_ptr<PXPasswordManager> PXPasswordManager::sharedInstance() {
  return hvx::Instances::sharedInstance<PXPasswordManager>();
}

// The queue has to stay serial: performUpdate reads, edits and rewrites an entry without a lock,
// and two updates running side by side could each write back a copy lacking the other's change.
PXPasswordManager::PXPasswordManager(double blockingWaitSeconds)
    : blockingWaitSeconds_(blockingWaitSeconds),
      queue_(platform::Queue::serial("com.vexlo.PXPasswordManager", platform::QualityOfService::Utility,
                                     "PXPasswords")),
      prompts_(std::make_shared<PasswordPrompts>()) {}

PXPasswordManager::~PXPasswordManager() = default;

// ---- the work ----

PXCredentialFetchResult PXPasswordManager::performFetch(Secret secret, const std::optional<std::string>& profileID,
                                                        const std::string& username, const std::string& service,
                                                        std::string requestID) {
  // Passes a copy of the request ID, because the second lookup below needs it too. Both results
  // carry the same ID, so the caller cannot be handed one it does not know.
  PXCredentialFetchResult own = performFetchOfEntry(secret, profileID, username, service, requestID);
  const bool holdsSecret = own.status == KeychainStatus::success && own.passwordOrToken && !own.passwordOrToken->empty();
  // Three cases end here: the secret was found, the store failed (a fallback would hide that), or
  // the entry just read already is the account-wide one. What goes on is an entry that is not
  // found, including one under another profile ID, or one without the secret. For example, a token
  // fetch that finds an entry holding just a password goes on to look for an account-wide token.
  if (holdsSecret || own.failed() || service == HVXServiceKey) return own;
  PXCredentialFetchResult accountWide =
      performFetchOfEntry(secret, profileID, username, std::string(HVXServiceKey), std::move(requestID));
  // The account-wide entry answers only with a non-empty secret. Otherwise the service's own
  // result stands, so a caller still gets the profile ID, self handle and handles stored there
  // even though the secret is absent.
  if (accountWide.status != KeychainStatus::success || !accountWide.passwordOrToken ||
      accountWide.passwordOrToken->empty()) {
    return own;
  }
  QLLog(kLog, "Password manager answers the account %@ on %@ from its account-wide entry",
        loggable(hvx::asciiLowercase(username)), service);
  // Returned as a whole, with nothing merged in from the service's own entry: profile ID, self
  // handle, status and handles belong to the same entry as the secret.
  return accountWide;
}

// Looks up exactly one entry, without the fallback. The values other than the request ID are
// filled in on success alone, so the early returns leave them empty and the status tells the cases
// apart.
PXCredentialFetchResult PXPasswordManager::performFetchOfEntry(Secret secret,
                                                               const std::optional<std::string>& profileID,
                                                               const std::string& username, const std::string& service,
                                                               std::string requestID) {
  PXCredentialFetchResult result;
  result.requestID = std::move(requestID);
  // The folded name goes into the store key, so "ANN" and "ann" reach the same entry.
  // performUpdate folds the same way; if the two ever differed, stored entries would no longer be
  // found.
  const std::string folded = hvx::asciiLowercase(username);
  if (folded.empty() || service.empty()) {
    result.status = KeychainStatus::itemNotFound;
    return result;
  }
  std::shared_ptr<platform::CredentialStore> store = platform::SharedCredentialStore::get();
  if (!store) {
    QLWarn(kLog, "Password manager has no credential store; cannot read the account %@ on %@", loggable(folded),
           service);
    // Reported as a store failure and not as itemNotFound, so that failed() is true and the caller
    // does not conclude that the account has no token.
    result.status = KeychainStatus::storeFailure;
    return result;
  }
  std::vector<uint8_t> bytes;
  const KeychainStatus status = store->get(kCredentialService, PasswordManagerItem::credentialAccount(service, folded),
                                           std::nullopt, &bytes);
  if (status == KeychainStatus::itemNotFound) {
    result.status = status;
    return result;
  }
  if (status != KeychainStatus::success) {
    QLWarn(kLog, "Password manager could not read the account %@ on %@: %d", loggable(folded), service,
           platform::statusCode(status));
    result.status = status;
    return result;
  }
  std::optional<PasswordManagerItem> item = PasswordManagerItem::decode(bytes, service, folded);
  // An entry that exists but cannot be decoded is a failure for a reader, since an account was
  // stored here. performUpdate treats the same case differently and replaces the entry.
  if (!item) {
    QLWarn(kLog, "Password manager found a damaged entry for the account %@ on %@", loggable(folded), service);
    result.status = KeychainStatus::storeFailure;
    return result;
  }
  // Only two non-empty IDs that differ count as a mismatch. With "P1" stored, asking for "P2"
  // finds nothing, while asking with none succeeds; an entry stored without an ID answers
  // whichever ID is asked for.
  if (present(profileID) && present(item->profileID) && *profileID != *item->profileID) {
    QLLog(kLog, "Password manager holds the account %@ on %@ under another profile ID", loggable(folded), service);
    result.status = KeychainStatus::itemNotFound;
    return result;
  }
  result.status = KeychainStatus::success;
  result.username = item->username;
  result.service = item->service;
  result.profileID = item->profileID;
  result.selfHandle = item->selfHandle;
  // May leave the secret absent while the status stays success. performFetch therefore tests the
  // secret itself, not just the status, before it settles for this entry.
  result.passwordOrToken = secret == Secret::authToken ? item->authToken : item->password;
  result.accountStatus = item->accountStatus;
  result.handles = std::move(item->handles);
  return result;
}

// Changes one part of an entry and keeps the rest: it reads what is stored, lets the change edit
// it, and writes the whole back under the same key. A failure before the write leaves the stored
// entry as it was.
PXCredentialUpdateResult PXPasswordManager::performUpdate(const std::optional<std::string>& profileID,
                                                          const std::string& username, const std::string& service,
                                                          std::string requestID, const char* what, Change& change) {
  PXCredentialUpdateResult result;
  result.requestID = std::move(requestID);
  result.username = hvx::asciiLowercase(username);
  result.service = service;
  // Refers to the field inside result, so result.username must stay in place until the function
  // returns.
  const std::string& folded = result.username;
  // Logs the reason and returns a copy of the result, so that each early exit is a single return
  // statement and still carries the request ID, folded name and service.
  auto fail = [&](KeychainStatus status, const char* why) {
    QLWarn(kLog, "Password manager could not store the %s of the account %@ on %@: %s (%d)", what, loggable(folded),
           service, why, platform::statusCode(status));
    result.success = false;
    result.status = status;
    return result;
  };
  if (folded.empty() || service.empty()) return fail(KeychainStatus::badParameter, "no user name or service");

  std::shared_ptr<platform::CredentialStore> store = platform::SharedCredentialStore::get();
  if (!store) return fail(KeychainStatus::storeFailure, "no credential store");
  const std::string account = PasswordManagerItem::credentialAccount(service, folded);

  PasswordManagerItem item;
  std::vector<uint8_t> bytes;
  // The read comes first because the write below replaces the whole entry. Storing a password
  // without it would wipe the token, handles and profile ID kept beside it.
  const KeychainStatus readStatus = store->get(kCredentialService, account, std::nullopt, &bytes);
  if (readStatus == KeychainStatus::success) {
    std::optional<PasswordManagerItem> stored = PasswordManagerItem::decode(bytes, service, folded);
    if (stored) {
      item = std::move(*stored);
    } else {
      // The item stays blank here, so the write leaves an entry with just the new values. The
      // other values of the damaged entry are lost.
      QLWarn(kLog, "Password manager replaces a damaged entry for the account %@ on %@", loggable(folded), service);
    }
  } else if (readStatus != KeychainStatus::itemNotFound) {
    return fail(readStatus, "the stored entry cannot be read");  // never overwrite what may still be there
  }
  // Needed for a new or replaced entry, whose item starts out blank.
  item.username = folded;
  item.service = service;
  if (present(profileID)) {
    // With "P1" and a password stored, storing a token for "P2" drops the password and leaves "P2"
    // with the token. An entry that has no profile ID yet takes on "P2" and keeps its other
    // values.
    if (present(item.profileID) && *item.profileID != *profileID) {
      item = PasswordManagerItem();  // another profile: nothing of the old one carries over
      item.username = folded;
      item.service = service;
    }
    item.profileID = profileID;
  }
  // Has to follow the profile check: the reset above would otherwise throw away the value being
  // stored.
  change(item);

  std::optional<hvx::Data> encoded = item.encode();
  // Nothing has been written at this point, so a value that cannot be encoded costs the caller the
  // change but not the stored entry.
  if (!encoded) return fail(KeychainStatus::badParameter, "a value is not valid text");
  const KeychainStatus writeStatus = store->set(kCredentialService, account, std::nullopt, *encoded);
  if (writeStatus != KeychainStatus::success) return fail(writeStatus, "the credential store refused the write");
  QLLog(kLog, "Password manager stored the %s of the account %@ on %@", what, loggable(folded), service);
  result.success = true;
  result.status = KeychainStatus::success;
  return result;
}

// The values are captured by value because the change runs later on the queue. Example: a new
// token "t2" with no self handle and no status, applied to an entry with "t1", handle "h" and a
// status, leaves "t2", "h" and no status.
PXPasswordManager::Change PXPasswordManager::authTokenChange(std::optional<hvx::SensitiveString> authToken,
                                                             std::optional<std::string> selfHandle,
                                                             std::optional<int64_t> accountStatus) {
  return [authToken = std::move(authToken), selfHandle = std::move(selfHandle),
          accountStatus](PasswordManagerItem& item) {
    item.authToken = authToken && !authToken->empty() ? authToken : std::nullopt;
    // Unlike the token, an empty but present self handle is stored as given and replaces the old
    // one; only an absent one keeps it.
    if (selfHandle) item.selfHandle = selfHandle;
    item.accountStatus = accountStatus;
  };
}

// Touches the password alone. The token and the other values survive unless performUpdate has
// cleared the item for a different profile ID.
PXPasswordManager::Change PXPasswordManager::passwordChange(std::optional<hvx::SensitiveString> password) {
  return [password = std::move(password)](PasswordManagerItem& item) {
    item.password = password && !password->empty() ? password : std::nullopt;
  };
}

// ---- asynchronous forms ----

void PXPasswordManager::fetch(Secret secret, const std::optional<std::string>& profileID, const std::string& username,
                              const std::string& service, std::string* outRequestID, FetchCompletion completion) {
  // The ID is made and handed out on the caller's thread before the task is posted, so the caller
  // can match it even if the completion runs at once on the queue.
  std::string requestID = StringGUID();
  if (outRequestID) *outRequestID = requestID;
  // Copies the arguments, since the caller's references may be gone when the task runs. The lambda
  // does not capture the manager: performFetch is static.
  queue_.async([secret, profileID, username, service, requestID = std::move(requestID),
                completion = std::move(completion)]() mutable {
    PXCredentialFetchResult result = performFetch(secret, profileID, username, service, std::move(requestID));
    if (completion) completion(result);
  });
}

// The label in what is kept as a bare pointer until the task runs, so it must outlive the call.
// The callers here pass string literals.
void PXPasswordManager::update(const std::optional<std::string>& profileID, const std::string& username,
                               const std::string& service, std::string* outRequestID, const char* what, Change change,
                               UpdateCompletion completion) {
  std::string requestID = StringGUID();
  if (outRequestID) *outRequestID = requestID;
  queue_.async([profileID, username, service, requestID = std::move(requestID), what, change = std::move(change),
                completion = std::move(completion)]() mutable {
    PXCredentialUpdateResult result = performUpdate(profileID, username, service, std::move(requestID), what, change);
    if (completion) completion(result);
  });
}

void PXPasswordManager::fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    std::string* outRequestID, FetchCompletion completion) {
  fetch(Secret::authToken, profileID, username, service, outRequestID, std::move(completion));
}

void PXPasswordManager::fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    std::string* outRequestID, FetchCompletion completion) {
  fetch(Secret::password, profileID, username, service, outRequestID, std::move(completion));
}

namespace {

// An empty completion, which update tests for and skips.
PXPasswordManager::UpdateCompletion noCompletion() { return nullptr; }

}  // namespace

void PXPasswordManager::setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    std::optional<hvx::SensitiveString> authToken, std::optional<std::string> selfHandle,
    std::optional<int64_t> accountStatus, std::string* outRequestID, UpdateCompletion completion) {
  update(profileID, username, service, outRequestID, "auth token",
         authTokenChange(std::move(authToken), std::move(selfHandle), accountStatus),
         std::move(completion));
}

void PXPasswordManager::setPasswordForProfileIDUsernameServicePasswordOutRequestIDCompletionBlock(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
    std::optional<hvx::SensitiveString> password, std::string* outRequestID, UpdateCompletion completion) {
  update(profileID, username, service, outRequestID, "password",
         passwordChange(std::move(password)),
         std::move(completion));
}

void PXPasswordManager::setHandlesForProfileIDUsernameServiceHandles(const std::optional<std::string>& profileID,
                                                                     const std::string& username,
                                                                     const std::string& service,
                                                                     std::vector<std::string> handles) {
  // Replaces the whole list instead of adding to it. With no request ID and no completion, the log
  // line from performUpdate is the sole trace of a failure.
  update(profileID, username, service, nullptr, "handles",
         [handles = std::move(handles)](PasswordManagerItem& item) { item.handles = handles; }, noCompletion());
}

// ---- requests to the user ----

void PXPasswordManager::
    requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
        const std::string& username, const std::string& service, bool badPassword, bool showForgotPassword,
        bool shouldRememberPassword, std::string* outRequestID, RequestCompletion completion) {
  std::string requestID = StringGUID();
  if (outRequestID) *outRequestID = requestID;
  const std::string folded = hvx::asciiLowercase(username);
  // Nothing is posted to the queue here. The prompt keeps the callback, and with it the
  // completion, until an answer or a cancel arrives, which can be long after this call returns.
  prompts_->add(folded, service, badPassword, showForgotPassword, shouldRememberPassword, queue_,
                [requestID, folded, service,
                 completion = std::move(completion)](std::optional<hvx::SensitiveString> password) mutable {
                  PXCredentialRequestResult result;
                  result.requestID = requestID;
                  result.username = folded;
                  result.service = service;
                  // A missing password is how a cancel arrives. An empty password that the user
                  // did submit is still an answer and leaves cancelled false.
                  result.cancelled = !password;
                  result.passwordOrToken = std::move(password);
                  if (completion) completion(result);
                });
}

// The two unnamed flags are ignored because there is no prompt to show them in.
void PXPasswordManager::requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
    const std::optional<std::string>& profileID, const std::string& username, const std::string& service, bool,
    bool, std::string* outRequestID, RequestCompletion completion) {
  std::string requestID = StringGUID();
  if (outRequestID) *outRequestID = requestID;
  QLLog(kLog, "Token request for the account %@ on %@ cancelled: this host issues no tokens",
        loggable(hvx::asciiLowercase(username)), service);
  // The outcome is already known, but it is posted all the same, so the completion runs on the
  // queue, behind earlier work, and the caller has its request ID first.
  queue_.async([requestID, profileID, username = hvx::asciiLowercase(username), service,
                completion = std::move(completion)]() mutable {
    PXCredentialRequestResult result;
    result.requestID = requestID;
    result.username = username;
    result.service = service;
    // Echoes the caller's profile ID; the stored entry is not read.
    result.profileID = profileID;
    result.cancelled = true;
    if (completion) completion(result);
  });
}

// ---- blocking forms ----

PXCredentialFetchResult PXPasswordManager::blockingFetch(Secret secret, const std::optional<std::string>& profileID,
                                                         const std::string& username, const std::string& service) {
  std::string requestID = StringGUID();
  // Waiting here would block the serial queue on a task that cannot start until this one returns,
  // and in production the call would use up its whole wait and time out.
  if (queue_.isCurrent()) return performFetch(secret, profileID, username, service, std::move(requestID));
  // Shared between the caller and the task, so a task that finishes after the caller gave up still
  // has a live slot to fill.
  auto slot = std::make_shared<hvx::ResultSlot<PXCredentialFetchResult>>();
  // The task gets its own copy of the request ID, because the timed-out result below needs it as
  // well.
  queue_.async([slot, secret, profileID, username, service, requestID]() mutable {
    slot->fill(performFetch(secret, profileID, username, service, std::move(requestID)));
  });
  std::optional<PXCredentialFetchResult> result = awaitSlot(queue_, *slot, blockingWaitSeconds_);
  if (result) return std::move(*result);
  QLWarn(kLog, "Password manager gave no answer within %0.1f seconds for the account %@ on %@", blockingWaitSeconds_,
         loggable(hvx::asciiLowercase(username)), service);
  PXCredentialFetchResult timedOut;
  timedOut.requestID = std::move(requestID);
  // Set along with the timeout flag, so code that looks at the status alone also sees a failure
  // and not the default success.
  timedOut.status = KeychainStatus::storeFailure;
  timedOut.timedOut = true;
  return timedOut;
}

// Waits like blockingFetch, but giving up does not undo anything: the posted task keeps its place
// in the queue and may write the change after the caller was told of the timeout.
PXCredentialUpdateResult PXPasswordManager::blockingUpdate(const std::optional<std::string>& profileID,
                                                           const std::string& username, const std::string& service,
                                                           const char* what, Change change) {
  std::string requestID = StringGUID();
  if (queue_.isCurrent()) return performUpdate(profileID, username, service, std::move(requestID), what, change);
  auto slot = std::make_shared<hvx::ResultSlot<PXCredentialUpdateResult>>();
  queue_.async([slot, profileID, username, service, requestID, what, change = std::move(change)]() mutable {
    slot->fill(performUpdate(profileID, username, service, std::move(requestID), what, change));
  });
  std::optional<PXCredentialUpdateResult> result = awaitSlot(queue_, *slot, blockingWaitSeconds_);
  if (result) return std::move(*result);
  QLWarn(kLog, "Password manager gave no answer within %0.1f seconds storing the %s of the account %@ on %@",
         blockingWaitSeconds_, what, loggable(hvx::asciiLowercase(username)), service);
  PXCredentialUpdateResult timedOut;
  timedOut.requestID = std::move(requestID);
  // Filled in here as performUpdate would have done, so a timed-out result names the account in
  // the same folded form. The success flag keeps its default of false.
  timedOut.username = hvx::asciiLowercase(username);
  timedOut.service = service;
  timedOut.status = KeychainStatus::storeFailure;
  timedOut.timedOut = true;
  return timedOut;
}

// Goes through performFetch like the asynchronous form, so the account-wide fallback applies here
// too.
PXCredentialFetchResult PXPasswordManager::blockingFetchAuthToken(const std::optional<std::string>& profileID,
                                                                  const std::string& username,
                                                                  const std::string& service) {
  return blockingFetch(Secret::authToken, profileID, username, service);
}

PXCredentialFetchResult PXPasswordManager::blockingFetchPassword(const std::optional<std::string>& profileID,
                                                                 const std::string& username,
                                                                 const std::string& service) {
  return blockingFetch(Secret::password, profileID, username, service);
}

// Builds its change with the same helper as the asynchronous store, which keeps the rules for
// absent values identical in both forms.
PXCredentialUpdateResult PXPasswordManager::blockingSetAuthToken(const std::optional<std::string>& profileID,
                                                                 const std::string& username,
                                                                 const std::string& service,
                                                                 std::optional<hvx::SensitiveString> authToken,
                                                                 std::optional<std::string> selfHandle,
                                                                 std::optional<int64_t> accountStatus) {
  return blockingUpdate(profileID, username, service, "auth token",
                        authTokenChange(std::move(authToken), std::move(selfHandle), accountStatus));
}

// Shares passwordChange with the asynchronous form, so an absent or empty password removes the
// stored one here as well.
PXCredentialUpdateResult PXPasswordManager::blockingSetPassword(const std::optional<std::string>& profileID,
                                                                const std::string& username,
                                                                const std::string& service,
                                                                std::optional<hvx::SensitiveString> password) {
  return blockingUpdate(profileID, username, service, "password", passwordChange(std::move(password)));
}
