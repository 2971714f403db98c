#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/log/SensitiveString.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::authentication {

// What a stored-token fetch answers (its 2nd, 4th, 5th, 6th, 7th and 8th values).
struct StoredTokenAnswer {
  std::optional<std::string> username;
  std::optional<std::string> profileID;
  std::optional<std::string> selfHandle;
  std::optional<hvx::SensitiveString> token;
  hvx::ValueDictionary info;
  std::optional<int64_t> status;
};

// What a token renewal answers (its 4th to 9th values).
struct RenewedTokenAnswer {
  std::optional<std::string> profileID;
  std::optional<std::string> selfHandle;
  std::optional<hvx::SensitiveString> token;
  hvx::ValueDictionary info;
  std::optional<int64_t> status;
  bool cancelled = false;
};

// What a stored-password fetch answers (its 2nd and 6th values).
struct StoredPasswordAnswer {
  std::optional<std::string> username;
  std::optional<hvx::SensitiveString> password;
};

// What a password prompt answers (its 6th, 7th and 8th values).
struct PasswordPromptAnswer {
  std::optional<hvx::SensitiveString> password;
  hvx::ValueDictionary info;
  bool cancelled = false;
};

// The calls the account authentication center makes of the password manager, each completion
// run once on the main queue. A narrow port rather than the platform's PXPasswordManager itself
// (whose completions run on its own queue): the center and its tests see only these six calls
// and their values. halvixd gives the center hvx::entry::AuthenticationPasswordManagerAdapter;
// tests script one.
class AuthenticationPasswordManager {
 public:
  template <typename Answer>
  using Completion = hvx::UniqueFunction<void(const Answer&)>;

  virtual ~AuthenticationPasswordManager() = default;

  // Whether fresh tokens can be asked for (requestAuthToken...). Main queue.
  virtual bool supportsAuthTokenRequests() = 0;

  // Main queue; each completion on the main queue.
  virtual void fetchAuthTokenForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                         const std::string& username, const std::string& service,
                                                         Completion<StoredTokenAnswer> completion) = 0;
  virtual void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      bool badPassword, bool showForgotPassword, Completion<RenewedTokenAnswer> completion) = 0;
  virtual void fetchPasswordForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                        const std::string& username, const std::string& service,
                                                        Completion<StoredPasswordAnswer> completion) = 0;
  virtual void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPassword(
      const std::string& username, const std::string& service, bool badPassword, bool showForgotPassword,
      bool shouldRememberPassword, Completion<PasswordPromptAnswer> completion) = 0;
  // Stores the account's token, self handle and status; the completion hears whether it was
  // stored.
  virtual void setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& authToken, const std::optional<std::string>& selfHandle,
      int64_t accountStatus, Completion<bool> completion) = 0;
};

}  // namespace hvx::authentication
