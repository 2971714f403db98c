/*
 * Answers questions about the device from the store's current snapshot and passes reload requests
 * on to the store, keeping no copy of the facts that could go stale.
 */
#include "platform/device/PXDeviceSupport.h"

#include <mutex>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"

namespace {
constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("DeviceSupport");
}

std::shared_ptr<PXDeviceSupport> PXDeviceSupport::sharedInstance() {
  return hvx::Instances::sharedInstance<PXDeviceSupport>();
}

PXDeviceSupport::PXDeviceSupport(std::shared_ptr<platform::DeviceFactsStore> store,
                                 std::shared_ptr<QLManagedPreferences> managed)
    : store_(std::move(store)), managed_(std::move(managed)) {}

int64_t PXDeviceSupport::deviceType() const { return store_->snapshot()->deviceType(); }

std::string PXDeviceSupport::deviceInformationString() const {
  // One snapshot serves all four parts, so a reload in between cannot mix old and new values. An
  // absent text becomes empty but its separators stay: with no version, build or model, the
  // product name is followed by two spaces, "()" and a space.
  std::shared_ptr<const platform::DeviceFacts> facts = store_->snapshot();
  auto part = [&](platform::DeviceText which) { return facts->text(which).value_or(std::string()); };
  return part(platform::DeviceText::productName) + " " + part(platform::DeviceText::productVersion) + " (" +
         part(platform::DeviceText::productBuildVersion) + ") " + part(platform::DeviceText::model);
}

platform::DeviceFactsStore::ReloadResult PXDeviceSupport::_updateCapabilities() { return store_->reload(); }

void PXDeviceSupport::registerForTelephonyNotifications() {
  QLLog(kLog, "No telephony service on this host; device changes arrive through reloads");
}
