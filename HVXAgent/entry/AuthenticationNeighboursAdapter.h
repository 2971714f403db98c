#pragma once

#include "HVXAgent/authentication/AuthenticationNeighbours.h"

namespace hvx::entry {

// The account authentication center's view of the registration: its account-profile requests
// (HVXProfileAuthenticationMessage and the HVXProfileMessage base) and the utilities
// HVXRegistrationCopyAuthID and HVXRegistrationClearAuthenticationToken. Main queue.
class AuthenticationNeighboursAdapter final : public hvx::authentication::AuthenticationNeighbours {
 public:
  std::optional<std::string> authIDForRegistration(const Registration& registration) override;
  void clearAuthenticationToken(const Registration& registration) override;
  std::shared_ptr<HVXBaseMessage> makeProfileAuthenticationMessage(const std::string& username,
                                                                   const hvx::SensitiveString& password) override;
  hvx::authentication::ProfileAuthenticationAnswer profileAuthenticationAnswer(const HVXBaseMessage& message) override;
  void setProfileCredentials(HVXBaseMessage& message, const std::optional<std::string>& profileID,
                             const std::optional<hvx::SensitiveString>& token) override;
};

}  // namespace hvx::entry
