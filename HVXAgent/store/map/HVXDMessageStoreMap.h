#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HVXAgent/store/map/MessageStoreMapOperations.h"
#include "HVXAgent/store/store/HVXDMessageStore.h"

class QLSystemMonitor;

namespace hvx::store {

// The process's store map. A store is made only when the class's record store can be had at
// that moment too, so every block a store queues finds its database layer. The class operations
// over its stores are MessageStoreMapOperations'.
class HVXDMessageStoreMap final : public MessageStoreMapOperations {
 public:
  struct Sources {
    std::function<std::shared_ptr<QLSystemMonitor>()> monitor;  // default QLSystemMonitor::sharedInstance
    std::function<bool()> supportsHandoff;                      // default PXDeviceSupport's
  };

  // A map that has asked for classes 1, 0 and 2, in that order.
  static std::shared_ptr<HVXDMessageStoreMap> create(Sources sources = {});
  explicit HVXDMessageStoreMap(Sources sources);

  std::shared_ptr<::HVXDMessageStore> getOrCreateMessageStoreForDataProtectionClass(uint32_t dataProtectionClass) override;
  std::vector<std::shared_ptr<::HVXDMessageStore>> messageStores() const override;
  // The sweep (PostponedDeleteSweep.cpp).
  void deletePostponedMessages() override;

 private:
  std::vector<std::shared_ptr<HVXDMessageStore>> concreteStores() const;
  std::string describeLocked() const;

  Sources sources_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HVXDMessageStore>> messageStores_;
};

}  // namespace hvx::store
