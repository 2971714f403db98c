/*
 * Makes the tunnel peers' connections real: the factory defined here forwards its whole argument
 * list to HVXUTunConnection's static initializer and keeps no state of its own.
 * installUTunConnectionFactory registers it under the factory interface.
 */
#include "HVXAgent/tunneldelivery/connection/InstallUTunConnectionFactory.h"

#include <memory>

#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "platform/instances/Instances.h"

namespace hvx::tunneldelivery {
namespace {

class UTunConnectionFactory final : public ::HVXUTunConnectionFactory {
 public:
  std::shared_ptr<::HVXUTunConnection> initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
      const std::string& identifier, int64_t socketPriority, const std::optional<std::string>& btUUID,
      const std::string& uniqueID, const std::shared_ptr<HVXUTunPeerServiceMap>& incomingServiceMap,
      const std::shared_ptr<HVXUTunPeerServiceMap>& outgoingServiceMap, bool isCloudEnabled) override {
    return HVXUTunConnection::
        initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
            identifier, socketPriority, btUUID, uniqueID, incomingServiceMap, outgoingServiceMap, isCloudEnabled);
  }
};

}  // namespace

void installUTunConnectionFactory() {
  // The lambda builds a new factory object each time it is called; they are interchangeable, since
  // the class has no fields.
  Instances::setFactory<::HVXUTunConnectionFactory>([] { return std::make_shared<UTunConnectionFactory>(); });
}

}  // namespace hvx::tunneldelivery
