#pragma once

#include <memory>

#include "HVXAgent/authentication/AuthenticationPasswordManager.h"

class PXPasswordManager;

namespace hvx::entry {

// The account authentication center's view of the platform's password manager: each call goes
// to PXPasswordManager and its completion, which runs on the manager's queue, is handed to the
// main queue. A fetch that failed (store unreadable, no answer in time) answers as "nothing
// stored". Main queue.
class AuthenticationPasswordManagerAdapter final : public hvx::authentication::AuthenticationPasswordManager {
 public:
  // Over `passwords`; null: the process's PXPasswordManager at each call.
  explicit AuthenticationPasswordManagerAdapter(std::shared_ptr<PXPasswordManager> passwords = nullptr);

  bool supportsAuthTokenRequests() override;
  void fetchAuthTokenForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                 const std::string& username, const std::string& service,
                                                 Completion<hvx::authentication::StoredTokenAnswer> completion) override;
  void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      bool badPassword, bool showForgotPassword,
      Completion<hvx::authentication::RenewedTokenAnswer> completion) override;
  void fetchPasswordForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                const std::string& username, const std::string& service,
                                                Completion<hvx::authentication::StoredPasswordAnswer> completion) override;
  void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPassword(
      const std::string& username, const std::string& service, bool badPassword, bool showForgotPassword,
      bool shouldRememberPassword, Completion<hvx::authentication::PasswordPromptAnswer> completion) override;
  void setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& authToken, const std::optional<std::string>& selfHandle,
      int64_t accountStatus, Completion<bool> completion) override;

 private:
  std::shared_ptr<PXPasswordManager> passwords() const;

  std::shared_ptr<PXPasswordManager> passwords_;
};

}  // namespace hvx::entry
