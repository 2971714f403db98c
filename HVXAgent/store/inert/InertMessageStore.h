#pragma once

#include <cstdint>

#include "HVXAgent/store/api/HVXDMessageStore.h"

namespace hvx::store {

// Stands in for a message store: holds no messages.
class InertMessageStore final : public ::HVXDMessageStore {
 public:
  explicit InertMessageStore(uint64_t dataProtectionClass) : dataProtectionClass_(dataProtectionClass) {}
  uint64_t dataProtectionClass() const override { return dataProtectionClass_; }

 private:
  const uint64_t dataProtectionClass_;
};

}  // namespace hvx::store
