/*
 * Registers how the shared key storage and OTR controller are built, and tells the OTR library how
 * to find out whether a protection class is locked. The factories only run when an instance is
 * made, so the exit flush is registered together with the storage it serves.
 */
#include "HVXAgent/tunneldelivery/otr/InstallOTRFactories.h"

#include <memory>

#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/instances/Instances.h"
#include "platform/process/Process.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::tunneldelivery {

void installOTRFactories() {
  Instances::setFactory<::HVXOTRKeyStorage>([]() -> std::shared_ptr<::HVXOTRKeyStorage> {
    std::shared_ptr<HVXOTRKeyStorage> storage = HVXOTRKeyStorage::create(HVXOTRKeyStorage::processEnvironment());
    // A key stored just before an orderly exit is written then, not lost with the timer.
    std::weak_ptr<HVXOTRKeyStorage> weak = storage;
    // The weak reference keeps this hook from prolonging the storage's life; if the storage is
    // gone, the flush does nothing.
    platform::Process::registerPreExitFlush(HVXOTRKeyStorage::kExitFlushName, [weak] {
      if (std::shared_ptr<HVXOTRKeyStorage> self = weak.lock()) self->flushPendingSave();
    });
    return storage;
  });
  Instances::setFactory<::HVXOTRController>([]() -> std::shared_ptr<::HVXOTRController> {
    return HVXOTRController::create(HVXOTRController::processEnvironment());
  });
  CRNOTRSetProtClassLockedQuery([](CRNProtClass protClass) {
    std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
    // Without a monitor, and for classes other than A and C, the answer is "not locked".
    if (!monitor) return false;
    if (protClass == CRNProtClass::A) return monitor->isUnderDataProtectionLock();
    if (protClass == CRNProtClass::C) return monitor->isUnderFirstDataProtectionLock();
    return false;
  });
}

}  // namespace hvx::tunneldelivery
