// Feeds authentication answers, as a directory server could send them, through a recording
// delivery into the device registration center: the first byte picks the record (phone number
// or account) and whether the delivery fails instead of answering; the rest is read as the
// binary property list of the answer. Whatever arrives, the center must neither crash nor leak,
// report the record exactly once, leave nothing in flight, and store a certificate only under a
// user ID it may file one under.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/AuthenticationData.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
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
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

class CountingListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  void centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter&, const Registration&) override { ++reports; }
  void centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&, int64_t,
                                              const hvx::Value&) override {
    ++reports;
  }
  int reports = 0;
};

class ActivePhoneRecords final : public hvx::testing::StubRegistrationController {
 public:
  RegistrationList activeRegistrationsOfType(int64_t) const override { return active; }
  RegistrationList activeRegistrationsMatchingUserID(const std::string&) const override { return active; }
  RegistrationList active;
};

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
    auto passwords = std::make_shared<regcontroller_test::MemoryPasswords>();
    auto controller = std::make_shared<ActivePhoneRecords>();
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller);
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushTokenForTesting(hvx::Data{1, 2, 3});

    std::shared_ptr<Center> center = Center::create({.sendRegistrationAsDeregister = [](bool) {}});
    auto listener = std::make_shared<CountingListener>();
    center->addListener(listener);

    Registration record = HVXVexloRegistration::init();
    record->setPushToken(hvx::Data{1, 2, 3});
    record->setServiceType("Qalmo");
    if (mode & 1) {
      record->setRegistrationType(1);
      record->setMainID("user@example.com");
      record->setProfileID("D:100");
      passwords->tokens["D:100"] = "account-token";
    } else {
      record->setMainID("+15550100");
      keychain->signature = "c2lnbmF0dXJl";
      keychain->signatureMainID = "+15550100";
    }
    controller->active = {record};
    if (!center->authenticateRegistration(record)) std::abort();
    engine.advance(Center::kQueueDelay);
    if (!delivery || delivery->sentMessages().size() != 1) std::abort();
    const std::shared_ptr<HVXBaseMessage> request = delivery->sentMessages()[0];

    if (mode & 2) {
      delivery->failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001));
    } else {
      delivery->respondToMessage(request, *response);
    }
    engine.runReady();
    if (listener->reports != 1 || !center->currentAuthentications().empty()) std::abort();
    for (const auto& [userID, cert] : keychain->certs) {
      if (!hvx::regcontroller::isStorableServerUserID(userID) || cert.empty()) std::abort();
    }
    center.reset();
    engine.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    delivery.reset();
    hvx::Instances::resetForTesting();
  }
  return 0;
}
