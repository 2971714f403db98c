#pragma once

#include <memory>

#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::authentication {

// Stands in for the phone-number identification center until it is built: sends no SMS (so a
// phone-number record without a signature waits) and drops listeners without calling them. It
// stays idle, never has a short code, and counts phone-number registration as switched off.
class InertVexloSMSRegistrationCenter final : public ::HVXVexloSMSRegistrationCenter {
 public:
  void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>&) override {
    logNotYetAvailable("HVXVexloSMSRegistrationCenter", "addListener");
  }
  void removeListener(const HVXVexloSMSRegistrationCenterListener*) override {}
  void sendRegistration(const Registration&) override {
    logNotYetAvailable("HVXVexloSMSRegistrationCenter", "sendRegistration");
  }
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  void resetSMSCounter() override {}
  void resetSMSCounterAfterCoolDown() override {}
  int64_t status() const override { return 0; }
  bool carrierSupportsShortCode() override { return false; }
  bool userHasDisabledSMSRegistration() override { return true; }
};

}  // namespace hvx::authentication
