/*
 * Gives each of the two center interfaces a factory keyed by the interface type, so callers ask
 * for the interface without naming the inert class; each factory call makes a new object.
 */
#include "HVXAgent/authentication/inert/InstallInertAuthenticationFactories.h"

#include <memory>

#include "HVXAgent/authentication/inert/InertVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/inert/InertVexloSMSRegistrationCenter.h"
#include "platform/instances/Instances.h"

namespace hvx::authentication {

void installInertFactories() {
  Instances::setFactory<::HVXVexloIDRegistrationCenter>([] { return std::make_shared<InertVexloIDRegistrationCenter>(); });
  Instances::setFactory<::HVXVexloSMSRegistrationCenter>(
      [] { return std::make_shared<InertVexloSMSRegistrationCenter>(); });
}

}  // namespace hvx::authentication
