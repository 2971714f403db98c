// A phone-number identification center that sends nothing: idle, no short code, phone-number
// registration counted as switched off, listeners not kept. Tests derive from it and override
// only what their case looks at.
#pragma once

#include <cstdint>
#include <memory>

#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"

namespace hvx::authentication::testing {

class QuietSMSRegistrationCenter : public ::HVXVexloSMSRegistrationCenter {
 public:
  void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>&) override {}
  void removeListener(const HVXVexloSMSRegistrationCenterListener*) override {}
  void sendRegistration(const Registration&) override {}
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  void resetSMSCounter() override {}
  void resetSMSCounterAfterCoolDown() override {}
  int64_t status() const override { return 0; }
  bool carrierSupportsShortCode() override { return false; }
  bool userHasDisabledSMSRegistration() override { return true; }
};

}  // namespace hvx::authentication::testing
