#include "HVXAgent/core/inert/InstallInertCoreFactories.h"

#include <memory>

#include "HVXAgent/core/inert/InertDaemonMIGQueryInterface.h"
#include "HVXAgent/core/inert/InertDaemonMessagePipeline.h"
#include "HVXAgent/core/inert/InertRestrictions.h"

namespace hvx::core {

void installInertFactories() {
  Instances::setFactory<::HVXDaemonMIGQueryInterface>([] { return std::make_shared<InertDaemonMIGQueryInterface>(); });
  Instances::setFactory<DaemonMessagePipeline>([] { return std::make_shared<InertDaemonMessagePipeline>(); });
  Instances::setFactory<::HVXRestrictions>([] { return std::make_shared<InertRestrictions>(); });
}

}  // namespace hvx::core
