#include "HVXAgent/links/inert/InstallInertLinksFactories.h"

#include <memory>

#include "HVXAgent/links/inert/InertCellularLinkMonitor.h"
#include "HVXAgent/links/inert/InertLinkManager.h"
#include "HVXAgent/links/inert/InertLinkPreferencesManager.h"
#include "HVXAgent/links/inert/InertRZLinkManager.h"

namespace hvx::links {

void installInertFactories() {
  Instances::setFactory<::HVXLinkPreferencesManager>([] { return std::make_shared<InertLinkPreferencesManager>(); });
  Instances::setFactory<::HVXRZLinkManager>([] { return std::make_shared<InertRZLinkManager>(); });
  Instances::setFactory<::HVXLinkManagerFactory>([] { return std::make_shared<InertLinkManagerFactory>(); });
  Instances::setFactory<::HVXCellularLinkMonitor>([] { return std::make_shared<InertCellularLinkMonitor>(); });
}

}  // namespace hvx::links
