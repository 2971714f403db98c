#pragma once

#include <memory>

#include "platform/instances/SharedInstance.h"

class HVXDAccount;
class HVXDService;

// The service restrictions: which products the device's owner or management forbids, and the
// disabling and re-enabling of the accounts of restricted services. Main queue.
class HVXRestrictions : public hvx::SharedInstance<HVXRestrictions> {
 public:
  virtual ~HVXRestrictions() = default;

  // True for no service; false while inactive; else the service's disabled flag.
  virtual bool disableService(const std::shared_ptr<HVXDService>& service) = 0;
  // True for no account; false while inactive; else disableService of its service.
  virtual bool disableAccount(const std::shared_ptr<HVXDAccount>& account) = 0;
  // Applies the flags to the accounts.
  virtual void updateAccountActivation() = 0;
  virtual bool active() const = 0;
};
