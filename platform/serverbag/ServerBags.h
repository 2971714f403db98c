#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/serverbag/HVXServerBag.h"

namespace platform {

// The process's server bags, one per bag type, made and loaded on first use. The single
// instance lives in hvx::Instances, so a test's reset forgets every bag.
class ServerBags {
 public:
  // The process's table (through hvx::Instances). Any thread.
  static std::shared_ptr<ServerBags> shared();

  // The bag of `bagType` (0 or 1), created over HVXServerBag::pathForBagType and loaded on first
  // use; its first announcement is posted after the table's lock is released, so an observer
  // may ask for the bag again. Null, with a warning, for another type. Any thread.
  std::shared_ptr<HVXServerBag> bagForType(int64_t bagType);

  // The bags made so far, by type. Any thread.
  std::map<int64_t, std::shared_ptr<HVXServerBag>> loadedBags() const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<HVXServerBag>> bags_;
};

}  // namespace platform
