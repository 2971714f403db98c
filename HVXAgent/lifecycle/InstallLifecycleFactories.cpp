#include "HVXAgent/lifecycle/InstallLifecycleFactories.h"

#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "platform/instances/Instances.h"

namespace hvx::lifecycle {

void installLifecycleFactories() {
  Instances::setFactory<hvx::accounts::AccountRegistrationSide>(
      []() -> std::shared_ptr<hvx::accounts::AccountRegistrationSide> { return LifecycleRegistrationSide::create(); });
}

}  // namespace hvx::lifecycle
