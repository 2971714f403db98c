/*
 * Points Instances at makers for the two inert delivery objects; installing builds neither, since
 * each lambda creates its object when it is called.
 */
#include "HVXAgent/delivery/inert/InstallInertDeliveryFactories.h"

#include <memory>

#include "HVXAgent/delivery/inert/InertCadenzInterface.h"
#include "HVXAgent/delivery/inert/InertTrafficMonitor.h"

namespace hvx::delivery {

void installInertFactories() {
  Instances::setFactory<::HVXCadenzInterface>([] { return std::make_shared<InertCadenzInterface>(); });
  Instances::setFactory<::HVXTrafficMonitor>([] { return std::make_shared<InertTrafficMonitor>(); });
}

}  // namespace hvx::delivery
