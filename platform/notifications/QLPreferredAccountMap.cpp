/*
 * Keeps one process-wide map behind one mutex, which the functions below hold for their whole read
 * or change.
 */
#include "platform/notifications/QLPreferredAccountMap.h"

#include <mutex>

namespace {

std::mutex& mapMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold mapMutex() for as long as it uses this reference.
hvx::ValueDictionary& storedMap() {
  static hvx::ValueDictionary map;
  return map;
}

}  // namespace

hvx::ValueDictionary QLPreferredAccountMap() {
  std::lock_guard<std::mutex> lock(mapMutex());
  // The result is copied before the guard unlocks, so the caller shares nothing with later
  // writers.
  return storedMap();
}

namespace platform {

void setPreferredAccountForService(const std::string& serviceName, const std::optional<std::string>& uniqueID) {
  std::lock_guard<std::mutex> lock(mapMutex());
  if (uniqueID) {
    storedMap().set(serviceName, hvx::Value(hvx::ValueDictionary{{"guid", hvx::Value(*uniqueID)}}));
  } else {
    storedMap().erase(serviceName);
  }
}

void resetPreferredAccountMapForTesting() {
  std::lock_guard<std::mutex> lock(mapMutex());
  storedMap().clear();
}

}  // namespace platform
