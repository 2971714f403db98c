#pragma once

#include <cstdint>
#include <memory>

#include "HVXAgent/store/api/MessageStoreSet.h"
#include "platform/instances/Instances.h"

// One message store: the incoming and outgoing messages of one data-protection class.
class HVXDMessageStore {
 public:
  virtual ~HVXDMessageStore() = default;

  // The store of a data-protection class (0 C, 1 A, 2 D), created on first use; null for any
  // other class or while no store set is installed. Any thread.
  static std::shared_ptr<HVXDMessageStore> sharedInstanceForDataProtectionClass(uint64_t dataProtectionClass) {
    auto stores = hvx::Instances::sharedInstance<hvx::MessageStoreSet>();
    return stores ? stores->storeForDataProtectionClass(dataProtectionClass) : nullptr;
  }

  // The class this store holds.
  virtual uint64_t dataProtectionClass() const = 0;
};
