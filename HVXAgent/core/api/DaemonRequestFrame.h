#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

class HVXDAccount;
class HVXDService;
class PXMessageDelivery;
class QLLocalObject;

namespace hvx::core {

// What the request handlers ask of the daemon about their caller: the guards over the client
// registry, the caller's own event proxy and the push-topic refresh. The daemon object
// implements it; halvixd installs the daemon under this class too. Main queue.
class DaemonRequestFrame : public hvx::SharedInstance<DaemonRequestFrame> {
 public:
  using EventProxy = ::HVXDaemon::EventProxy;
  // Gets the registered caller's index in the client registry, under the registry's lock.
  using ValidatedBlock = std::function<void(size_t index)>;
  virtual ~DaemonRequestFrame() = default;

  // Registered and no hard reset.
  virtual bool validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) = 0;
  // Registered, no hard reset, and holding `entitlement` as a boolean true (no service is
  // named, so a list of services refuses); refusals are logged as warnings.
  virtual bool validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>& localObject,
                                                                 std::string_view entitlement) = 0;
  // Registered, no hard reset, and entitled to the service under `entitlement` (a boolean
  // grant of any entitlement but the registration one passes for every service); the
  // entitlement test's refusals are logged as warnings.
  virtual bool validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
      const std::optional<std::string>& serviceIdentifier) = 0;
  // The account `uniqueID` names when the caller passes the check above for its service; else
  // null ("No account found for ID: %@" when there is no such account).
  virtual std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
      const std::optional<std::string>& uniqueID, const std::shared_ptr<QLLocalObject>& localObject,
      std::string_view entitlement) = 0;
  // Registered and no hard reset: runs `block` with the caller's index under the registry's
  // lock, for tests of several entitlements at once (clientAtIndex... inside it). False when
  // it did not run or the block threw.
  virtual bool validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>& localObject,
                                                             const ValidatedBlock& block) = 0;
  // The entitlement test on the client at `index`; only inside a validated block.
  virtual bool clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t index,
                                                                             const std::optional<std::string>& service,
                                                                             std::string_view entitlement,
                                                                             bool shouldWarn) = 0;
  // The caller's event proxy, looked up now; null when the client has gone. No hard-reset check.
  virtual EventProxy listenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) = 0;
  // Marks the daemon hard reset (never cleared): every later request and broadcast is refused.
  virtual void setIsHardReset(bool hardReset) = 0;
  virtual bool isHardReset() const = 0;
  // A paired device's Bluetooth UUID recorded while the device was still under its first
  // data-protection lock; consumed at the first unlock.
  virtual bool cloudPairingBeforeFirstUnlock() const = 0;
  virtual void setCloudPairingBeforeFirstUnlock(bool paired) = 0;
  // Empties the services' queued broadcasts at every priority; a record not yet performed ends
  // with its block getting null.
  virtual void dropQueuedBroadcastsForServices(const std::vector<std::shared_ptr<::HVXDService>>& services) = 0;
  // Recomputes the push topics from the services and enabled accounts.
  virtual void updateTopics() = 0;
  // The daemon's HTTP delivery of the accessory relay token requests; null before start-up.
  virtual const std::shared_ptr<PXMessageDelivery>& domovaMessageDelivery() const = 0;
  // The device's current push token, from the daemon's push handler; none while it has none.
  virtual std::optional<hvx::Data> pushToken() const = 0;
};

}  // namespace hvx::core
