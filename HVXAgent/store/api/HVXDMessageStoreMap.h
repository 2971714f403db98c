#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "platform/instances/SharedInstance.h"

// The one table from data-protection class to message store. A class gets its store at the
// first request that finds it available (class A only while unlocked, class C only after the
// first unlock, neither on a device without hand-off support) and keeps it from then on. Any
// thread.
class HVXDMessageStoreMap : public hvx::SharedInstance<HVXDMessageStoreMap> {
 public:
  virtual ~HVXDMessageStoreMap() = default;

  // The class's store, created when needed and allowed; null otherwise.
  virtual std::shared_ptr<HVXDMessageStore> getOrCreateMessageStoreForDataProtectionClass(uint32_t dataProtectionClass) = 0;
  // A snapshot of the existing stores.
  virtual std::vector<std::shared_ptr<HVXDMessageStore>> messageStores() const = 0;
  // The postponed-delete sweep: hands the deletes postponed in the class D database to the store
  // of each class and clears the rows of every class whose store received them. Waits for the
  // class D worker.
  virtual void deletePostponedMessages() = 0;
};
