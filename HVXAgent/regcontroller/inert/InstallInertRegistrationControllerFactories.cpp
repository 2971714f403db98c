#include "HVXAgent/regcontroller/inert/InstallInertRegistrationControllerFactories.h"

#include <memory>

#include "HVXAgent/regcontroller/inert/InertDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/inert/InertVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/inert/InertVexloHeartbeatCenter.h"

namespace hvx::regcontroller {

void installInertFactories() {
  Instances::setFactory<::HVXVexloHVXRegistrationCenter>(
      [] { return std::make_shared<InertVexloHVXRegistrationCenter>(); });
  Instances::setFactory<::HVXDeviceHeartbeatCenter>([] { return std::make_shared<InertDeviceHeartbeatCenter>(); });
  Instances::setFactory<::HVXVexloHeartbeatCenter>([] { return std::make_shared<InertVexloHeartbeatCenter>(); });
}

}  // namespace hvx::regcontroller
