#pragma once

#include <cstdint>
#include <memory>

#include "HVXAgent/store/api/HVXDMessageStoreMigrator.h"

namespace hvx::store {

// Brings each class's database to internal migration version 100: the unsent messages of the
// accounts of ad-hoc service type 2 get the active paired device as their local destination.
// Main queue.
class HVXDMessageStoreMigrator final : public ::HVXDMessageStoreMigrator {
 public:
  static constexpr int32_t kCurrentVersion = 100;

  // A migrator that has checked classes 2, 1 and 0, in that order.
  static std::shared_ptr<HVXDMessageStoreMigrator> create();

  void migrateClassA() override;
  void migrateClassC() override;
  void checkAndUpdateDBIfRequiredForClass(uint32_t dataProtectionClass);
};

}  // namespace hvx::store
