/*
 * Registers one factory with Instances; when run, it makes an InertVexloHVXRegistrationCenter with
 * std::make_shared.
 */
#include "HVXAgent/regcontroller/inert/InstallInertRegistrationControllerFactories.h"

#include <memory>

#include "HVXAgent/regcontroller/inert/InertVexloHVXRegistrationCenter.h"

namespace hvx::regcontroller {

void installInertFactories() {
  Instances::setFactory<::HVXVexloHVXRegistrationCenter>(
      [] { return std::make_shared<InertVexloHVXRegistrationCenter>(); });
}

}  // namespace hvx::regcontroller
