/*
 * Registers one factory for the message store map and one for the migrator. Each is a captureless
 * lambda around create(), so construction is left to Instances calling it.
 */
#include "HVXAgent/store/InstallStoreFactories.h"

#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "HVXAgent/store/migrator/HVXDMessageStoreMigrator.h"
#include "platform/instances/Instances.h"

namespace hvx::store {

void installStoreFactories() {
  Instances::setFactory<::HVXDMessageStoreMap>(
      []() -> std::shared_ptr<::HVXDMessageStoreMap> { return HVXDMessageStoreMap::create(); });
  Instances::setFactory<::HVXDMessageStoreMigrator>(
      []() -> std::shared_ptr<::HVXDMessageStoreMigrator> { return HVXDMessageStoreMigrator::create(); });
}

}  // namespace hvx::store
