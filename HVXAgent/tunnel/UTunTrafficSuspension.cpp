// Traffic suspension of a device: when every flow of the device is suspended (or it has none),
// its interface is no longer read and its link is stopped. A check asked with waiting decides
// 10 s after the last such request, so a burst of closes decides once.
#include <memory>
#include <string>

#include "HVXAgent/tunnel/UTunController.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunTrafficLog = OSLogHandleForTransportCategory("UTunTraffic");
constexpr double kUTunTrafficQuietSeconds = 10;
constexpr double kUTunTrafficTimerSlack = 0.5;

}  // namespace

void UTunController::checkSuspendTrafficForDeviceWait(HVXDeviceConnectionInfo& record, bool wait) {
  platform::transportQueue().assertCurrent();
  if (!wait) {
    record.suspendTrafficCheckTime = 0;
    doCheckSuspendTrafficForDevice(record);
    return;
  }
  const bool pending = record.suspendTrafficCheckTime != 0;
  record.suspendTrafficCheckTime = HVXMonotonicTimeGetSeconds() + kUTunTrafficQuietSeconds;
  // A pending check sees the later time and arms itself again.
  if (!pending) scheduleTrafficCheck(record, kUTunTrafficQuietSeconds + kUTunTrafficTimerSlack);
}

void UTunController::scheduleTrafficCheck(HVXDeviceConnectionInfo& record, double delay) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  const std::string cbuuid = record.cbuuid;
  const HVXDeviceConnectionInfo* recordPointer = &record;
  platform::Queue::main().after(delay, [weak, cbuuid, recordPointer] {
    HVXTransportThreadAddBlock([weak, cbuuid, recordPointer](bool cancelled) {
      std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
      HVXDeviceConnectionInfo* current = controller ? controller->deviceConnectionInfoForCbuuid(cbuuid) : nullptr;
      if (current && current == recordPointer) controller->doCheckSuspendTrafficForDevice(*current);
    });
  });
}

void UTunController::doCheckSuspendTrafficForDevice(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  const double now = HVXMonotonicTimeGetSeconds();
  if (record.suspendTrafficCheckTime > now) {
    scheduleTrafficCheck(record, record.suspendTrafficCheckTime - now + kUTunTrafficTimerSlack);
    return;
  }
  size_t flows = 0;
  size_t suspended = 0;
  for (const auto& [key, flow] : record.connectionsByID()) {
    if (!flow) continue;
    ++flows;
    if (flow->suspended) ++suspended;
  }
  QLLog(kUTunTrafficLog, "%@: traffic check: %lu flows, %lu suspended", record.vifName,
        static_cast<unsigned long>(flows), static_cast<unsigned long>(suspended));
  if (flows == suspended) {
    suspendReadingForDevice(record);
    record.suspendTraffic = true;
    if (linkManager_) linkManager_->stopLinkForDeviceUniqueIDCbuuidDisconnectRZ(record.deviceUniqueID, record.cbuuid, true);
  } else {
    record.suspendTraffic = false;  // reading resumes on the next connect or resume
  }
  record.suspendTrafficCheckTime = 0;
}

void UTunController::suspendSocketWithOptions(const hvx::ValueDictionary& options) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, options](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (controller) controller->suspendOrResumeSocketNow(options, true);
  });
}

void UTunController::resumeSocketWithOptions(const hvx::ValueDictionary& options) {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, options](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    if (controller) controller->suspendOrResumeSocketNow(options, false);
  });
}

}  // namespace hvx::tunnel
