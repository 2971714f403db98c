/*
 * Keeps values in a map behind one mutex; storing none erases the key, and a read returns its own
 * copy of the entry, made while the lock is held.
 */
#include "platform/interfaces/StaticNetworkConfigurationStore.h"

namespace platform {

void StaticNetworkConfigurationStore::setValue(const std::string& key, std::optional<hvx::Value> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_.insert_or_assign(key, std::move(*value));
  } else {
    values_.erase(key);
  }
}

std::optional<hvx::Value> StaticNetworkConfigurationStore::copyValue(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

}  // namespace platform
