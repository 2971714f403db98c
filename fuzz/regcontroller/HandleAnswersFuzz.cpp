// Feeds get-handles and validate-credentials answers, as a directory server could send them,
// through a recording delivery into the device registration center. The first byte: bit 0 lets
// the get-handles query prompt for a password, bit 1 fails the delivery instead of answering,
// bit 2 makes the credential check a phone record's; the rest is read as the binary property
// list of both answers. Whatever arrives, the center must neither crash nor leak, call every
// completion block exactly once, leave no record waiting, and change the vetted handles only on
// a success.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetHandlesMessage.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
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
#include "tests/support/TemporaryDirectory.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

Registration accountRecord(regcontroller_test::MemoryKeychain& keychain, const std::string& mainID) {
  Registration r = HVXVexloRegistration::init();
  r->setRegistrationType(1);
  r->setServiceType("Qalmo");
  r->setMainID(mainID);
  r->setProfileID("D:100");
  r->setHvxUserID("D:100");
  r->setPushToken(hvx::Data{1, 2, 3});
  keychain.certs["D:100"] = hvx::Data{9};
  return r;
}

// Sends the message the center just gave the delivery, then the answer or the failure.
void answer(hvx::delivery::RecordingMessageDelivery& delivery, const hvx::ValueDictionary* response, bool fail) {
  if (delivery.sentMessages().empty()) std::abort();
  const std::shared_ptr<HVXBaseMessage> request = delivery.sentMessages().back();
  const bool pending = fail ? delivery.failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001))
                            : delivery.respondToMessage(request, *response);
  if (!pending) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hvx::test::TemporaryRoot root("hvx-handle-answers-fuzz");
  static const bool ready = [] {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    return root.ready();
  }();
  if (!ready) std::abort();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool prompt = mode & 1;
  const bool fail = mode & 2;
  const std::span<const uint8_t> body(data + 1, size - 1);
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(body);
  const hvx::ValueDictionary* response = decoded ? decoded.value->dictionaryValue() : nullptr;
  if (!response && !fail) return 0;

  {
    platform::TestEngine engine;
    std::shared_ptr<hvx::delivery::RecordingMessageDelivery> delivery;
    PXMessageDelivery::setHTTPMessageDeliveryClass([&delivery] {
      delivery = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
      return delivery;
    });
    auto keychain = std::make_shared<regcontroller_test::MemoryKeychain>();
    auto passwords = std::make_shared<regcontroller_test::MemoryPasswords>();
    passwords->tokens["D:100"] = "account-token";
    regcontroller_test::Journal journal;
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(
        std::make_shared<hvx::testing::StubRegistrationController>());
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(
        std::make_shared<regcontroller_test::ScriptedIDCenter>(journal));
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushTokenForTesting(hvx::Data{1, 2, 3});
    std::shared_ptr<Center> center = Center::create();

    // Two records of one user ID, one request; every block once.
    Registration first = accountRecord(*keychain, "a@example.com");
    Registration second = accountRecord(*keychain, "b@example.com");
    int calls = 0;
    auto block = [&calls](const Registration&, int64_t, bool, const hvx::Value&) { ++calls; };
    center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(first, prompt, block);
    center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(second, !prompt, block);
    center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(first, prompt, block);
    if (delivery->sentMessages().size() != 1) std::abort();
    answer(*delivery, response, fail);
    engine.runReady();
    if (calls != 3) std::abort();
    if (center->currentGetHandlesRegistrations() || center->pendingGetHandlesBlockCount() != 0) std::abort();
    const auto* query = dynamic_cast<const HVXProfileGetHandlesMessage*>(delivery->sentMessages()[0].get());
    const bool succeeded = !fail && response->find("status") && response->find("status")->int64Value() == 0;
    if (!query || (first->vettedEmails().has_value() != succeeded)) std::abort();

    // The credential check hands the same answer to its caller once.
    Registration checked = first;
    if (mode & 4) {
      checked = HVXVexloRegistration::init();
      checked->setRegistrationType(0);
      checked->setMainID("+15550100");
      keychain->signature = "c2lnbmF0dXJl";
      keychain->signatureMainID = "+15550100";
    }
    int answers = 0;
    center->sendValidateCredentialWithDeliveryCompletionBlock(
        checked, [&answers](const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>&, int64_t,
                            const std::optional<hvx::ValueDictionary>&) {
          if (!dynamic_cast<const HVXValidateCredentialsMessage*>(message.get())) std::abort();
          ++answers;
        });
    answer(*delivery, response, fail);
    engine.runReady();
    if (answers != 1) std::abort();

    center.reset();
    engine.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    delivery.reset();
    hvx::Instances::resetForTesting();
  }
  return 0;
}
