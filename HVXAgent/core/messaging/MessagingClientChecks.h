#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/core/api/HVXDaemon.h"

class QLLocalObject;
class QLMessageContext;

namespace hvx::core {

class HVXDaemonClientRegistry;

// What the daemon's messaging requests ask of the client registry about the calling client.
// Any queue.
class MessagingClientChecks {
 public:
  virtual ~MessagingClientChecks() = default;

  // The listener ID of the registered client owning `localObject` when it is entitled to the
  // service under `entitlement` (a refusal logs the access warning); none otherwise.
  virtual std::optional<std::string> entitledListenerID(const std::shared_ptr<QLLocalObject>& localObject,
                                                        std::string_view entitlement,
                                                        const std::optional<std::string>& service) = 0;
  // Registered, holding the entitlement and allowed the service under it.
  virtual bool isEntitled(const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
                          const std::optional<std::string>& service) = 0;
  // The proxy that reaches only the client of that connection; null when none is registered.
  virtual ::HVXDaemon::EventProxy broadcasterForLocalObject(const std::shared_ptr<QLLocalObject>& localObject,
                                                            const std::shared_ptr<QLMessageContext>& context) = 0;
};

// The checks over the daemon's client registry, held weakly (every check refuses once it is gone).
std::shared_ptr<MessagingClientChecks> makeRegistryClientChecks(std::weak_ptr<HVXDaemonClientRegistry> clients);

}  // namespace hvx::core
