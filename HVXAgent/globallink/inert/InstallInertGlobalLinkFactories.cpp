/*
 * Registers a maker of InertGlobalLinkFactory, whose methods return null for both kinds of link.
 */
#include <memory>

#include "HVXAgent/globallink/inert/InertGlobalLinkFactory.h"
#include "platform/instances/Instances.h"

namespace hvx::globallink {

void installInertFactories() {
  Instances::setFactory<::HVXGlobalLinkFactory>([] { return std::make_shared<InertGlobalLinkFactory>(); });
}

}  // namespace hvx::globallink
