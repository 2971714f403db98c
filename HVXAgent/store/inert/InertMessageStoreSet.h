/*
 * Creates inert stores on first request and keeps them, so repeated requests for a class share one
 * object.
 */
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "HVXAgent/store/api/MessageStoreSet.h"
#include "HVXAgent/store/inert/InertMessageStore.h"

namespace hvx::store {

// The three inert message stores.
class InertMessageStoreSet final : public MessageStoreSet {
 public:
  std::shared_ptr<HVXDMessageStore> storeForDataProtectionClass(uint64_t dataProtectionClass) override {
    // Classes index the array directly: 0 to 2 have a slot, 3 and above give null.
    if (dataProtectionClass >= stores_.size()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& store = stores_[dataProtectionClass];
    if (!store) store = std::make_shared<InertMessageStore>(dataProtectionClass);
    return store;
  }

 private:
  std::mutex mutex_;
  std::array<std::shared_ptr<HVXDMessageStore>, 3> stores_;
};

}  // namespace hvx::store
