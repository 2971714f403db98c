/*
 * Registers a factory that builds the registration side together with its working dependent
 * checks.
 */
#include "HVXAgent/lifecycle/InstallLifecycleFactories.h"

#include <memory>
#include <utility>

#include "HVXAgent/lifecycle/DependentRegistrationChecks.h"
#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "platform/instances/Instances.h"

namespace hvx::lifecycle {

void installLifecycleFactories() {
  Instances::setFactory<hvx::accounts::AccountRegistrationSide>(
      []() -> std::shared_ptr<hvx::accounts::AccountRegistrationSide> {
        auto dependents = std::make_unique<DependentRegistrationChecks>();
        // Kept because the unique_ptr is moved away next; the side then owns the object.
        DependentRegistrationChecks* checks = dependents.get();
        auto side = LifecycleRegistrationSide::create(nullptr, std::move(dependents));
        // Must follow create, as the parts exist only once the side does.
        checks->setParts(side->parts());
        return side;
      });
}

}  // namespace hvx::lifecycle
