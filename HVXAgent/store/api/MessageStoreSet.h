#pragma once

#include <cstdint>
#include <memory>

class HVXDMessageStore;

namespace hvx {

// The three message stores, one per data-protection class, as one entry of the instance table
// (which holds one instance per class of object). The store subsystem installs its factory.
class MessageStoreSet {
 public:
  virtual ~MessageStoreSet() = default;

  // The store of class 0 (C), 1 (A) or 2 (D), made on first use and the same afterwards; null
  // for any other class. Any thread.
  virtual std::shared_ptr<HVXDMessageStore> storeForDataProtectionClass(uint64_t dataProtectionClass) = 0;
};

}  // namespace hvx
