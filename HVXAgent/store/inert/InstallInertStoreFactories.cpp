/*
 * Registers factories for the inert store set and migrator; the objects themselves are built when
 * a factory runs, not during installation.
 */
#include "HVXAgent/store/inert/InstallInertStoreFactories.h"

#include <memory>

#include "HVXAgent/store/inert/InertMessageStoreMigrator.h"
#include "HVXAgent/store/inert/InertMessageStoreSet.h"

namespace hvx::store {

void installInertFactories() {
  Instances::setFactory<MessageStoreSet>([] { return std::make_shared<InertMessageStoreSet>(); });
  Instances::setFactory<::HVXDMessageStoreMigrator>([] { return std::make_shared<InertMessageStoreMigrator>(); });
}

}  // namespace hvx::store
