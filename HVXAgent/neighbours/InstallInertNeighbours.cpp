/*
 * Runs the inert-factory installer of twelve areas of the daemon, one after another. It keeps no
 * state, passes nothing from one installer to the next and gets no result back.
 */
#include "HVXAgent/neighbours/InstallInertNeighbours.h"

#include <memory>

#include "HVXAgent/accounts/inert/InstallInertAccountsFactories.h"
#include "HVXAgent/authentication/inert/InstallInertAuthenticationFactories.h"
#include "HVXAgent/core/inert/InstallInertCoreFactories.h"
#include "HVXAgent/encryption/inert/InstallInertEncryptionFactories.h"
#include "HVXAgent/globallink/inert/InertGlobalLinkFactory.h"
#include "HVXAgent/lifecycle/inert/InstallInertLifecycleFactories.h"
#include "HVXAgent/links/inert/InstallInertLinksFactories.h"
#include "HVXAgent/regcontroller/inert/InstallInertRegistrationControllerFactories.h"
#include "HVXAgent/relay/inert/InstallInertRelayFactories.h"
#include "HVXAgent/sessions/inert/InstallInertSessionsFactories.h"
#include "HVXAgent/tunnel/inert/InstallInertTunnelFactories.h"
#include "HVXAgent/tunneldelivery/inert/InstallInertTunnelDeliveryFactories.h"
#include "platform/instances/Instances.h"

namespace hvx {

// The installers share one name, so the namespace in front of each call selects the area. A new
// area needs both its include above and its call here; with the include alone the program still
// builds, but that area's inert factories are not installed by this function.
void installInertNeighbours() {
  accounts::installInertFactories();
  authentication::installInertFactories();
  core::installInertFactories();
  encryption::installInertFactories();
  globallink::installInertFactories();
  lifecycle::installInertFactories();
  links::installInertFactories();
  regcontroller::installInertFactories();
  relay::installInertFactories();
  sessions::installInertFactories();
  tunnel::installInertFactories();
  tunneldelivery::installInertFactories();
}

}  // namespace hvx
