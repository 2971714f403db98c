// Feeds get-dependent-registrations answers, as a directory server could send them, through a
// recording delivery into the device registration center's get-dependent center: the first
// byte picks whether a second record of the same user joins the request and whether the
// delivery fails instead of answering; the rest is read as the binary property list of the
// answer. Whatever arrives, each caller must hear exactly once, with success only for result 0,
// nothing may stay waiting, and the device heartbeat must be told once.
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/dependents/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/RecordingMessageDelivery.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/fakes/CountingDeviceHeartbeat.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

Registration authenticatedRecord(regcontroller_test::MemoryKeychain& keychain, const std::string& service,
                                 const std::string& userID) {
  Registration r = HVXVexloRegistration::init();
  r->setRegistrationType(1);
  r->setServiceType(service);
  r->setMainID("user@example.com");
  r->setHvxUserID(userID);
  keychain.certs[userID] = hvx::Data{0x30, 0x01};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> body(data + 1, size - 1);
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(body);
  const hvx::ValueDictionary* response = decoded ? decoded.value->dictionaryValue() : nullptr;
  if (!response && !(mode & 2)) return 0;

  {
    platform::TestEngine engine;
    std::shared_ptr<hvx::delivery::RecordingMessageDelivery> delivery;
    PXMessageDelivery::setHTTPMessageDeliveryClass([&delivery] {
      delivery = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
      return delivery;
    });
    auto keychain = std::make_shared<regcontroller_test::MemoryKeychain>();
    auto heartbeat = std::make_shared<hvx::testing::CountingDeviceHeartbeat>();
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(
        std::make_shared<hvx::testing::StubRegistrationController>());
    hvx::Instances::installForTesting<::HVXDeviceHeartbeatCenter>(heartbeat);
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushTokenForTesting(hvx::Data{1, 2, 3});

    std::shared_ptr<Center> center = Center::create({.sendRegistrationAsDeregister = [](bool) {}});
    std::shared_ptr<::HVXGetDependentRegistrationsCenter> gdr = center->gdrCenter();
    if (!gdr) std::abort();

    const int callers = (mode & 1) ? 2 : 1;
    int heard[2] = {0, 0};
    for (int i = 0; i < callers; ++i) {
      Registration record = authenticatedRecord(*keychain, i == 0 ? "Qalmo" : "Pellux", i == 0 ? "D:100" : "d:100");
      const bool accepted = gdr->getDependentRegistrationsCompletionBlock(
          record, [&heard, i, record](const Registration& answered, int64_t code, bool success,
                                      const std::optional<hvx::ValueDictionary>&) {
            if (answered != record || success != (code == 0)) std::abort();
            ++heard[i];
          });
      if (!accepted) std::abort();
    }
    if (!delivery || delivery->sentMessages().size() != 1) std::abort();
    const std::shared_ptr<HVXBaseMessage> request = delivery->sentMessages()[0];
    if (mode & 2) {
      delivery->failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001));
    } else {
      delivery->respondToMessage(request, *response);
    }
    engine.runReady();
    for (int i = 0; i < callers; ++i) {
      if (heard[i] != 1) std::abort();
    }
    auto* concrete = dynamic_cast<hvx::regcontroller::HVXGetDependentRegistrationsCenter*>(gdr.get());
    if (!concrete || concrete->currentGetDependentRegistrations() || heartbeat->changes != 1) std::abort();

    gdr.reset();
    center.reset();
    engine.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    delivery.reset();
    hvx::Instances::resetForTesting();
  }
  return 0;
}
