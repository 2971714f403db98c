#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/store/api/HVXDMessageStoreMigrator.h"

namespace hvx::store {

// Stands in for the message-store migrator: there is nothing to migrate.
class InertMessageStoreMigrator final : public ::HVXDMessageStoreMigrator {
 public:
  void migrateClassA() override { logNotYetAvailable("HVXDMessageStoreMigrator", "migrateClassA"); }
  void migrateClassC() override { logNotYetAvailable("HVXDMessageStoreMigrator", "migrateClassC"); }
};

}  // namespace hvx::store
