/*
 * Registers one lambda per interface with Instances, each building a new inert object when it is
 * run.
 */
#include "HVXAgent/tunneldelivery/inert/InstallInertTunnelDeliveryFactories.h"

#include <memory>

#include "HVXAgent/tunneldelivery/inert/InertOTRController.h"
#include "HVXAgent/tunneldelivery/inert/InertOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/inert/InertUTunConnection.h"
#include "HVXAgent/tunneldelivery/inert/InertUTunDeliveryController.h"

namespace hvx::tunneldelivery {

void installInertFactories() {
  Instances::setFactory<::HVXUTunDeliveryController>([] { return std::make_shared<InertUTunDeliveryController>(); });
  Instances::setFactory<::HVXOTRController>([] { return std::make_shared<InertOTRController>(); });
  Instances::setFactory<::HVXOTRKeyStorage>([] { return std::make_shared<InertOTRKeyStorage>(); });
  // This one yields a factory rather than a connection, because a connection can only be built
  // once its isCloudEnabled flag is known.
  Instances::setFactory<::HVXUTunConnectionFactory>([] { return std::make_shared<InertUTunConnectionFactory>(); });
}

}  // namespace hvx::tunneldelivery
