#include "HVXAgent/delivery/api/HVXPushDeliveryShared.h"

#include <mutex>

#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/instances/Instances.h"
#include "platform/prefs/QLPreferences.h"

namespace {

// The process's one delivery, held through the instance table so that tests start afresh.
struct SharedPushDelivery {
  std::shared_ptr<PXMessageDelivery> delivery;
};

std::shared_ptr<SharedPushDelivery> makeSharedPushDelivery() {
  auto shared = std::make_shared<SharedPushDelivery>();
  shared->delivery = PXMessageDelivery::newVPNSMessageDelivery();
  shared->delivery->setProtocolVersion(HVXQalmoProtocolVersionNumber());
  const int64_t wanted = QLGetDomainIntForKey(hvx::delivery::kSimultaneousOutgoingMessagesPreferenceDomain,
                                              hvx::delivery::kSimultaneousOutgoingMessagesPreferenceKey);
  shared->delivery->setMaxConcurrentMessages(wanted < 1 ? hvx::delivery::kDefaultSimultaneousOutgoingMessages
                                                        : wanted);
  return shared;
}

}  // namespace

std::shared_ptr<PXMessageDelivery> HVXPushDeliveryShared() {
  static std::once_flag factoryInstalled;
  std::call_once(factoryInstalled, [] { hvx::Instances::setFactory<SharedPushDelivery>(&makeSharedPushDelivery); });
  if (std::shared_ptr<SharedPushDelivery> shared = hvx::Instances::sharedInstance<SharedPushDelivery>()) {
    return shared->delivery;
  }
  // Only a test's factory can refuse; a delivery of its own then keeps the promise of never null.
  return makeSharedPushDelivery()->delivery;
}
