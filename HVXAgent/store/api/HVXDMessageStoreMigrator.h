#pragma once

#include "platform/instances/SharedInstance.h"

// Brings the message databases to the current internal migration version. Created on first use
// during the daemon's deferred start-up. Main queue.
class HVXDMessageStoreMigrator : public hvx::SharedInstance<HVXDMessageStoreMigrator> {
 public:
  virtual ~HVXDMessageStoreMigrator() = default;

  // Migrate the class A, respectively class C, database when required. No result.
  virtual void migrateClassA() = 0;
  virtual void migrateClassC() = 0;
};
