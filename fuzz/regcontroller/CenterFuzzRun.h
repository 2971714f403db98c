#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/instances/Instances.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace regcontroller_fuzz {

// One input's run of the device registration center: the test engine, a recording delivery the
// center takes as its HTTP delivery, an in-memory registration store and password store, a fixed
// key manager, the given registration controller and a push token on the center's port. The
// target adds its own instances, makes `center` and calls finish() last.
class CenterFuzzRun {
 public:
  using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

  explicit CenterFuzzRun(std::shared_ptr<::HVXVexloRegistrationController> controller =
                             std::make_shared<hvx::testing::StubRegistrationController>()) {
    PXMessageDelivery::setHTTPMessageDeliveryClass([this] {
      delivery = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
      return delivery;
    });
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(std::move(controller));
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushToken(hvx::Data{1, 2, 3});
  }
  CenterFuzzRun(const CenterFuzzRun&) = delete;
  CenterFuzzRun& operator=(const CenterFuzzRun&) = delete;

  // Answers the message the center sent last with `answer`, or fails it as a timed-out load when
  // `fail` (then `answer` may be null). Aborts when nothing was sent; false when that message
  // was no longer pending.
  bool answerLast(const hvx::ValueDictionary* answer, bool fail) {
    if (!delivery || delivery->sentMessages().empty()) std::abort();
    const std::shared_ptr<HVXBaseMessage> request = delivery->sentMessages().back();
    return fail ? delivery->failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001))
                : delivery->respondToMessage(request, *answer);
  }

  // Lets the center go and runs what it leaves, then takes the delivery and every instance away.
  // Called while whatever the center's blocks reach is still alive.
  void finish() {
    center.reset();
    engine.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    delivery.reset();
    hvx::Instances::resetForTesting();
  }

  platform::TestEngine engine;
  std::shared_ptr<regcontroller_test::MemoryKeychain> keychain = std::make_shared<regcontroller_test::MemoryKeychain>();
  std::shared_ptr<regcontroller_test::MemoryPasswords> passwords =
      std::make_shared<regcontroller_test::MemoryPasswords>();
  // Made when the center asks for its delivery.
  std::shared_ptr<hvx::delivery::RecordingMessageDelivery> delivery;
  std::shared_ptr<Center> center;
};

}  // namespace regcontroller_fuzz
