// Feeds register answers, as a directory server could send them, through a recording delivery
// into the device registration center: the first byte says whether the delivery fails instead
// of answering (bit 1) and whether the second record is a phone record (bit 0); the rest is read
// as the binary property list of the answer. Whatever arrives, the center must neither crash
// nor leak, report each record the request carried exactly once, and leave nothing in flight.
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/RecordingMessageDelivery.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/center/TestPushIdentity.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

class CountingListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  void centerSucceededRegistration(HVXVexloHVXRegistrationCenter&, const Registration& r) override {
    ++reports[r->guid()];
  }
  void centerFailedRegistrationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration& r, int64_t,
                                         const hvx::Value&) override {
    ++reports[r->guid()];
  }
  std::map<std::string, int> reports;
};

class ActiveRecords final : public hvx::testing::StubRegistrationController {
 public:
  std::optional<RegistrationList> activeRegistrations() const override { return active; }
  RegistrationList activeRegistrationsToRegister() const override { return active; }
  RegistrationList active;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One root for the run, whose credential store holds the push identity that signs requests.
  static hvx::test::TemporaryRoot root("hvx-register-fuzz");
  static const bool ready = [] {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    return root.ready() && center_test::storeTestPushIdentity(hvx::Data{1, 2, 3});
  }();
  if (!ready) std::abort();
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
    auto controller = std::make_shared<ActiveRecords>();
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(
        std::make_shared<regcontroller_test::MemoryPasswords>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller);
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushTokenForTesting(hvx::Data{1, 2, 3});

    std::shared_ptr<Center> center = Center::create();
    auto listener = std::make_shared<CountingListener>();
    center->addListener(listener);

    Registration account = HVXVexloRegistration::init();
    account->setRegistrationType(1);
    account->setServiceType("Pellux");
    account->setMainID("user@example.com");
    account->setHvxUserID("D:1");
    account->setProfileID("D:100");
    account->setShouldRegisterUsingKSHandle(true);
    account->setKSHandle("user@example.com");
    keychain->certs["D:1"] = hvx::Data{9};
    Registration second = HVXVexloRegistration::init();
    second->setServiceType("Qalmo");
    if (mode & 1) {
      second->setRegistrationType(0);
      second->setMainID("+15550100");
      second->setHvxUserID("P:+15550100");
      keychain->certs["P:+15550100"] = hvx::Data{7};
    } else {
      second->setRegistrationType(1);
      second->setMainID("other@example.com");
      second->setHvxUserID("D:2");
      second->setShouldRegisterUsingKSHandle(true);
      second->setKSHandle("other@example.com");
      keychain->certs["D:2"] = hvx::Data{8};
    }
    controller->active = {account, second};
    center->_sendRegistrationAsDeregister(false);
    if (!delivery || delivery->sentMessages().size() != 1) std::abort();
    const std::shared_ptr<HVXBaseMessage> request = delivery->sentMessages()[0];

    if (mode & 2) {
      delivery->failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001));
    } else {
      delivery->respondToMessage(request, *response);
    }
    engine.runReady();
    for (const Registration& r : {account, second}) {
      if (listener->reports[r->guid()] != 1) std::abort();
    }
    if (!center->currentRegistrations().empty()) std::abort();
    center.reset();
    engine.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    delivery.reset();
    hvx::Instances::resetForTesting();
  }
  return 0;
}
