#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;
class QLMessageContext;

namespace hvx::core {

// What a subsystem serving a client's own request asks of the daemon's client registry and
// broadcast queues: who the requesting client is, whether an entitlement dictionary taken from
// it allows a service, the proxy back to it, and queued broadcasts to the clients of a topic.
// The daemon object implements it; halvixd installs the daemon under this class too
// (hvx::Instances).
class DaemonClientAccess : public hvx::SharedInstance<DaemonClientAccess> {
 public:
  using EventProxy = ::HVXDaemon::EventProxy;
  using BroadcastBlock = ::HVXDaemon::BroadcastBlock;

  // A registered client as one of its requests finds it: its entitlements and listener ID as
  // registered, and the credentials of the connection the request came on.
  struct RequestingClient {
    hvx::ValueDictionary entitlements;
    std::optional<std::string> listenerID;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
  };

  virtual ~DaemonClientAccess() = default;

  // The registered client owning the request proxy; none when it is not registered, the proxy
  // is missing, or the daemon was hard reset. Main queue.
  virtual std::optional<RequestingClient> requestingClientForLocalObject(
      const std::shared_ptr<QLLocalObject>& localObject) = 0;

  // Whether `entitlements` (a requesting client's, taken earlier) allow access to `service`
  // under `entitlement` for `account`; refusals are not logged. Any queue.
  virtual bool entitlementsAllowServiceForEntitlementForAccount(const hvx::ValueDictionary& entitlements,
                                                                const std::optional<std::string>& service,
                                                                std::string_view entitlement,
                                                                const std::optional<std::string>& account) const = 0;

  // The proxy reaching only the client owning the request proxy; null when it is not
  // registered. Any queue.
  virtual EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& localObject,
                                                             const std::shared_ptr<QLMessageContext>& context) = 0;

  // Queues an event for the clients of the topic's service that hold the entitlement, handle
  // the command and have every bit of `capabilities`, waking one that is not running; `block`
  // gets their proxy, or null when none comes. Main queue.
  virtual void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) = 0;

 protected:
  DaemonClientAccess() = default;
};

}  // namespace hvx::core
