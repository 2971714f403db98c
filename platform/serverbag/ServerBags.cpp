#include "platform/serverbag/ServerBags.h"

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"

namespace platform {

std::shared_ptr<ServerBags> ServerBags::shared() {
  return hvx::Instances::sharedInstance<ServerBags>();
}

std::shared_ptr<HVXServerBag> ServerBags::bagForType(int64_t bagType) {
  if (bagType != 0 && bagType != 1) {
    QLWarn("No server bag of type %d", bagType);
    return nullptr;
  }
  std::shared_ptr<HVXServerBag> bag;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<HVXServerBag>& slot = bags_[bagType];
    if (slot) return slot;
    // The first load happens under the table's lock, so no caller sees a bag without values.
    bag = std::make_shared<HVXServerBag>(bagType, HVXServerBag::pathForBagType(bagType));
    bag->loadValues();
    slot = bag;
  }
  bag->announce();
  return bag;
}

std::map<int64_t, std::shared_ptr<HVXServerBag>> ServerBags::loadedBags() const {
  std::lock_guard lock(mutex_);
  return bags_;
}

}  // namespace platform
