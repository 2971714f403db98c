/*
 * Makes the shared account sync an object that only logs the calls it gets.
 */
#include "HVXAgent/lifecycle/inert/InstallInertLifecycleFactories.h"

#include <memory>

#include "HVXAgent/lifecycle/inert/InertAccountSync.h"

namespace hvx::lifecycle {

void installInertFactories() {
  Instances::setFactory<::HVXAccountSync>([] { return std::make_shared<InertAccountSync>(); });
}

}  // namespace hvx::lifecycle
