// An account authentication center that authenticates nothing (false) and runs no profile
// request (each taken: true); a forced-token authentication is an ordinary one; listeners are
// not kept. Tests derive from it and override only what their case looks at.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"

namespace hvx::authentication::testing {

class QuietIDRegistrationCenter : public ::HVXVexloIDRegistrationCenter {
 public:
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>&) override {}
  void removeListener(const HVXVexloIDRegistrationCenterListener*) override {}
  bool authenticateRegistration(const Registration&) override { return false; }
  bool authenticateRegistrationForceNewToken(const Registration& registration, bool) override {
    return authenticateRegistration(registration);
  }
  void queryInitialInvitationContextForRegistration(const Registration&) override {}
  bool validateRegionPhoneNumberForRegistration(const std::string&, const std::string&, const Registration&) override {
    return true;
  }
  bool validateEmailForRegistration(const std::string&, const Registration&) override { return true; }
  bool linkHandleVettingTokenForRegistration(const std::string&, const std::optional<hvx::SensitiveString>&,
                                             const Registration&) override {
    return true;
  }
  bool unlinkHandleForRegistration(const std::string&, const Registration&) override { return true; }
  bool removeEmailForRegistration(const std::string&, const Registration&) override { return true; }
  void cancelActionsForRegistrationInfo(const Registration&) override {}
};

}  // namespace hvx::authentication::testing
