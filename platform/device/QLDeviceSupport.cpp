/*
 * Answers each static product query with one text looked up in the process's shared device facts.
 */
#include "platform/device/QLDeviceSupport.h"

#include <memory>

#include "platform/device/DeviceFacts.h"
#include "platform/device/DeviceFactsStore.h"

namespace {

// Each call takes its own snapshot, so two queries around a reload may answer from different
// loads. A missing store and a missing text both give none.
std::optional<std::string> deviceSupportText(platform::DeviceText which) {
  std::shared_ptr<platform::DeviceFactsStore> store = platform::DeviceFactsStore::shared();
  if (!store) return std::nullopt;
  return store->snapshot()->text(which);
}

}  // namespace

std::optional<std::string> QLDeviceSupport::productBuildVersion() {
  return deviceSupportText(platform::DeviceText::productBuildVersion);
}
std::optional<std::string> QLDeviceSupport::productName() { return deviceSupportText(platform::DeviceText::productName); }
std::optional<std::string> QLDeviceSupport::productVersion() {
  return deviceSupportText(platform::DeviceText::productVersion);
}
std::optional<std::string> QLDeviceSupport::model() { return deviceSupportText(platform::DeviceText::model); }
