#pragma once

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// The dependent-registrations check when none is handed in: each operation logs once and does
// nothing.
class InertDependentCheckOperations final : public DependentCheckOperations {
 public:
  void issueDependantCheck(const Account&) override;
  void _issueCriticalDependantCheck(const Account&) override;
  void _clearGDRState(const Account&) override;
  void gdrReAuthenticateIfNecessary(const Account&) override;
  void _saveAndNotifyGDRUpdate(const Account&) override;
};

}  // namespace hvx::lifecycle
