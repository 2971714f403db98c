#pragma once

#include <memory>
#include <string_view>

#include "platform/instances/SharedInstance.h"

class HVXDAccount;
class HVXDService;

// Posted process-wide on the main queue, with no object, when an update changed a restricted
// service's flag (never by the first update, made while the object is created).
inline constexpr std::string_view kHVXRestrictionsChangedNotification = "__kHVXRestrictionsChangedNotification";

// The service restrictions: which products the device's owner or management forbids, and the
// disabling and re-enabling of the accounts of restricted services. Main queue.
class HVXRestrictions : public hvx::SharedInstance<HVXRestrictions> {
 public:
  virtual ~HVXRestrictions() = default;

  // True for no service; false while inactive; else the service's disabled flag (a service
  // never asked about gets a record, not disabled).
  virtual bool disableService(const std::shared_ptr<HVXDService>& service) = 0;
  // True for no account; false while inactive; else disableService of its service.
  virtual bool disableAccount(const std::shared_ptr<HVXDAccount>& account) = 0;
  // Applies the flags to the accounts: disables the enabled accounts of disabled services and
  // re-enables those it disabled itself once their service is allowed again. Nothing when the
  // account registry has not loaded its accounts. No result.
  virtual void updateAccountActivation() = 0;
  // False until the first update, true from then on.
  virtual bool active() const = 0;
  // Whether an update that changed a flag posts kHVXRestrictionsChangedNotification.
  virtual bool shouldPostNotifications() const = 0;
  virtual void setShouldPostNotifications(bool shouldPost) = 0;
};
