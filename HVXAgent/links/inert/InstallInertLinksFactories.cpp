#include "HVXAgent/links/inert/InstallInertLinksFactories.h"

#include <memory>

#include "HVXAgent/links/inert/InertCellularLinkMonitor.h"
#include "HVXAgent/links/inert/InertLinkManager.h"
#include "HVXAgent/links/inert/InertRZLinkManager.h"
#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"

namespace hvx::links {

void installInertFactories() {
  // The link preferences need nothing of other subsystems: the real manager from the start.
  installLinkPreferencesManagerFactory();
  Instances::setFactory<::HVXRZLinkManager>([] { return std::make_shared<InertRZLinkManager>(); });
  Instances::setFactory<::HVXLinkManagerFactory>([] { return std::make_shared<InertLinkManagerFactory>(); });
  Instances::setFactory<::HVXCellularLinkMonitor>([] { return std::make_shared<InertCellularLinkMonitor>(); });
}

}  // namespace hvx::links
