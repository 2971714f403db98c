/*
 * Attaches a message's descriptors to a decoded call only when their number matches the checked
 * count.
 */
#include "HVXAgent/core/ipc/DecodedCall.h"

#include <utility>

namespace hvx {

bool DecodedCall::adoptDescriptors(std::vector<UniqueFd> descriptors) {
  if (descriptors.size() != descriptorCount_) return false;
  descriptors_ = std::move(descriptors);
  return true;
}

}  // namespace hvx
