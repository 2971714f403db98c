#pragma once

#include "HVXAgent/core/api/HVXRestrictions.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::core {

// Stands in for the restrictions: inactive, so nothing is restricted (an inactive restrictions
// object disables no service, whatever is asked) and no account is touched.
class InertRestrictions final : public ::HVXRestrictions {
 public:
  bool disableService(const std::shared_ptr<::HVXDService>&) override { return false; }
  bool disableAccount(const std::shared_ptr<HVXDAccount>&) override { return false; }
  void updateAccountActivation() override { logNotYetAvailable("HVXRestrictions", "updateAccountActivation"); }
  bool active() const override { return false; }
  bool shouldPostNotifications() const override { return false; }
  void setShouldPostNotifications(bool) override {}
};

}  // namespace hvx::core
