#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/log/SensitiveString.h"
#include "platform/passwords/PXCredentialFetchResult.h"
#include "platform/passwords/PXCredentialRequestResult.h"
#include "platform/passwords/PXCredentialUpdateResult.h"
#include "platform/runtime/Queue.h"

namespace hvx {
struct PasswordManagerItem;
}
class PasswordPrompts;

// The password manager: the account tokens, passwords, self handles, profile IDs and handles of
// the user's accounts, one entry per service and user name (the user name folded to ASCII lower
// case), kept in the credential store (docs/formats.md, "Password manager"). A profile ID is
// stored with the entry: asking with another non-empty profile ID than the stored one finds
// nothing, storing with one replaces the entry, and asking or storing with none uses the entry
// as it is (so a caller that lacks the profile ID learns it from a fetch).
//
// The identity's sign-in keeps the user's credential under the account-wide service
// HVXServiceKey, while each registration asks under its own registration service type: a fetch
// whose service entry is missing or holds no secret of the kind asked for answers from the
// user's account-wide entry when that one holds it (its profile ID rules alike), so a signed-in
// identity's token serves every service of the user that keeps none of its own.
//
// Every operation runs on the manager's own serial queue, in call order, and calls its
// completion there exactly once. A credential-store failure is reported as a failure
// (PXCredentialFetchResult::failed(), PXCredentialUpdateResult::success false), never as a
// missing token. Secrets pass as hvx::SensitiveString and reach the log only truncated.
//
// The blocking forms wait for the result: on the test engine the work runs inline (through the
// queue's synchronous perform); in production the wait ends after blockingWaitSeconds with a
// timed-out result, so a stuck store cannot hang the caller (the main queue). Called on the
// manager's own queue they run inline.
class PXPasswordManager {
 public:
  using FetchCompletion = hvx::UniqueFunction<void(const PXCredentialFetchResult&)>;
  using UpdateCompletion = hvx::UniqueFunction<void(const PXCredentialUpdateResult&)>;
  using RequestCompletion = hvx::UniqueFunction<void(const PXCredentialRequestResult&)>;

  static constexpr double kDefaultBlockingWaitSeconds = 30.0;
  static constexpr const char* kCredentialService = "com.vexlo.hvx.password-manager";

  // The process's manager, made on first use (hvx::Instances; a test installs its own with
  // another wait or resets it). Any thread.
  static std::shared_ptr<PXPasswordManager> sharedInstance();

  explicit PXPasswordManager(double blockingWaitSeconds = kDefaultBlockingWaitSeconds);
  ~PXPasswordManager();
  PXPasswordManager(const PXPasswordManager&) = delete;
  PXPasswordManager& operator=(const PXPasswordManager&) = delete;

  // The queue every completion runs on.
  const platform::Queue& queue() const { return queue_; }

  // False: this host has no one who could issue a fresh token, so only stored ones exist (a
  // password is asked for through a prompt instead).
  bool supportsAuthTokenRequests() const { return false; }

  // ---- requests to the user (any thread; the completion on queue()) ----
  // Asks the user for the password of `username` on the service named `service` (a display
  // name): a prompt that waits in prompts() until a person answers or cancels it, or the daemon
  // shuts down (cancelled). The completion runs once, with the password as the sixth value, or
  // cancelled. The password is not stored, whatever shouldRememberPassword says.
  void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
      const std::string& username, const std::string& service, bool badPassword, bool showForgotPassword,
      bool shouldRememberPassword, std::string* outRequestID, RequestCompletion completion);
  // Asks for a fresh account token. Since supportsAuthTokenRequests is false, the completion
  // runs at once (posted to queue()) with cancelled.
  void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      bool badPassword, bool showForgotPassword, std::string* outRequestID, RequestCompletion completion);
  // The prompts waiting for a person. Never null.
  const std::shared_ptr<PasswordPrompts>& prompts() const { return prompts_; }

  // ---- fetches (any thread; the completion on queue()) ----
  // The stored entry with its token as the sixth value. `outRequestID` (may be null) receives
  // the request ID before the call returns. status success: an entry is stored (the token may
  // be absent); itemNotFound: none is; otherwise failed().
  void fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::optional<std::string>& profileID,
                                                                           const std::string& username,
                                                                           const std::string& service,
                                                                           std::string* outRequestID,
                                                                           FetchCompletion completion);
  // The same with the password as the sixth value.
  void fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::optional<std::string>& profileID,
                                                                          const std::string& username,
                                                                          const std::string& service,
                                                                          std::string* outRequestID,
                                                                          FetchCompletion completion);

  // ---- stores (any thread; the completion, which may be empty, on queue()) ----
  // Stores the token (absent or empty: removes it), the self handle (absent: keeps the stored
  // one) and the account status (absent: removes it). success true once it is on disk.
  void setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      std::optional<hvx::SensitiveString> authToken, std::optional<std::string> selfHandle,
      std::optional<int64_t> accountStatus, std::string* outRequestID, UpdateCompletion completion);
  // Stores the password (absent or empty: removes it).
  void setPasswordForProfileIDUsernameServicePasswordOutRequestIDCompletionBlock(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      std::optional<hvx::SensitiveString> password, std::string* outRequestID, UpdateCompletion completion);
  // Stores the account's handles (empty: removes them). No completion; a failure is logged.
  void setHandlesForProfileIDUsernameServiceHandles(const std::optional<std::string>& profileID,
                                                    const std::string& username, const std::string& service,
                                                    std::vector<std::string> handles);

  // ---- blocking forms (any thread; see the class comment for the bound) ----
  PXCredentialFetchResult blockingFetchAuthToken(const std::optional<std::string>& profileID,
                                                 const std::string& username, const std::string& service);
  PXCredentialFetchResult blockingFetchPassword(const std::optional<std::string>& profileID,
                                                const std::string& username, const std::string& service);
  PXCredentialUpdateResult blockingSetAuthToken(const std::optional<std::string>& profileID,
                                                const std::string& username, const std::string& service,
                                                std::optional<hvx::SensitiveString> authToken,
                                                std::optional<std::string> selfHandle,
                                                std::optional<int64_t> accountStatus);
  PXCredentialUpdateResult blockingSetPassword(const std::optional<std::string>& profileID,
                                               const std::string& username, const std::string& service,
                                               std::optional<hvx::SensitiveString> password);

 private:
  enum class Secret { authToken, password };
  using Change = hvx::UniqueFunction<void(hvx::PasswordManagerItem&)>;

  static Change authTokenChange(std::optional<hvx::SensitiveString> authToken, std::optional<std::string> selfHandle,
                                std::optional<int64_t> accountStatus);
  static Change passwordChange(std::optional<hvx::SensitiveString> password);

  // The work itself, on queue() (or inline for the blocking forms). A fetch whose service entry
  // lacks the secret asked for falls back to the account-wide entry (performAccountWideFetch).
  static PXCredentialFetchResult performFetch(Secret secret, const std::optional<std::string>& profileID,
                                              const std::string& username, const std::string& service,
                                              std::string requestID);
  static PXCredentialFetchResult performFetchOfEntry(Secret secret, const std::optional<std::string>& profileID,
                                                     const std::string& username, const std::string& service,
                                                     std::string requestID);
  static PXCredentialUpdateResult performUpdate(const std::optional<std::string>& profileID,
                                                const std::string& username, const std::string& service,
                                                std::string requestID, const char* what, Change& change);

  void fetch(Secret secret, const std::optional<std::string>& profileID, const std::string& username,
             const std::string& service, std::string* outRequestID, FetchCompletion completion);
  void update(const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
              std::string* outRequestID, const char* what, Change change, UpdateCompletion completion);
  PXCredentialFetchResult blockingFetch(Secret secret, const std::optional<std::string>& profileID,
                                        const std::string& username, const std::string& service);
  PXCredentialUpdateResult blockingUpdate(const std::optional<std::string>& profileID, const std::string& username,
                                          const std::string& service, const char* what, Change change);

  const double blockingWaitSeconds_;
  const platform::Queue queue_;
  const std::shared_ptr<PasswordPrompts> prompts_;
};
