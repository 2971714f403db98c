#pragma once

#include <memory>

#include "HVXAgent/registration/api/RegistrationPasswordManager.h"

class PXPasswordManager;

namespace hvx::entry {

// The registration records' view of the platform's password manager (PXPasswordManager), which
// halvixd installs as RegistrationPasswordManager's shared instance. The blocking calls use the
// password manager's own bounded wait. Any thread except the password manager's queue.
class RegistrationPasswordManagerAdapter final : public hvx::registration::RegistrationPasswordManager {
 public:
  // Over `passwords`; null: the process's PXPasswordManager at each call.
  explicit RegistrationPasswordManagerAdapter(std::shared_ptr<PXPasswordManager> passwords = nullptr);

  // Success: the stored profile ID, self handle and token (all empty when nothing is stored).
  // Failure: none when the store failed or the wait ran out.
  std::optional<hvx::registration::FetchedAuthToken> fetchAuthTokenForProfileIDUsernameService(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service) override;

  // True once the change is on disk; false on a store failure or time-out.
  bool setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>& selfHandle,
      int64_t accountStatus) override;

  // The completion runs once, on the password manager's queue.
  void setAuthTokenWithoutWaiting(const std::optional<std::string>& profileID, const std::string& username,
                                  const std::string& service, const std::optional<hvx::SensitiveString>& token,
                                  const std::optional<std::string>& selfHandle, int64_t accountStatus,
                                  SetCompletion completion) override;

 private:
  std::shared_ptr<PXPasswordManager> passwords() const;

  std::shared_ptr<PXPasswordManager> passwords_;
};

}  // namespace hvx::entry
