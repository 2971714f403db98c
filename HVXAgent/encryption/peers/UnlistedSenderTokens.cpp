#include "HVXAgent/encryption/peers/UnlistedSenderTokens.h"

#include <algorithm>

namespace hvx::encryption {

bool UnlistedSenderTokens::heldOff(const Key& key, double now) const {
  auto found = lookedUp_.find(key);
  // A clock read before the lookup ended counts as within the hold-off.
  return found != lookedUp_.end() && now - found->second < kHoldOffSeconds;
}

void UnlistedSenderTokens::noteUnlisted(const Key& key, double now) {
  lookedUp_[key] = now;
  while (lookedUp_.size() > kMaxTokens) {
    auto oldest = std::min_element(lookedUp_.begin(), lookedUp_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    lookedUp_.erase(oldest);
  }
}

}  // namespace hvx::encryption
