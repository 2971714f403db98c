// Feeds authentication answers, as a directory server could send them, through a recording
// delivery into the device registration center: the first byte picks the record (phone number
// or account) and whether the delivery fails instead of answering; the rest is read as the
// binary property list of the answer. Whatever arrives, the center must neither crash nor leak,
// report the record exactly once, leave nothing in flight, and store a certificate only under a
// user ID it may file one under.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/AuthenticationData.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "fuzz/regcontroller/CenterFuzzRun.h"
#include "fuzz/support/AnswerInput.h"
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
  hvx::fuzz::prepareProcess();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  if (!input) return 0;
  const uint8_t mode = input->mode;
  const hvx::ValueDictionary* response = input->answer.dictionary();
  if (!response && !(mode & 2)) return 0;

  {
    auto controller = std::make_shared<ActivePhoneRecords>();
    regcontroller_fuzz::CenterFuzzRun run(controller);
    run.center = Center::create();
    auto listener = std::make_shared<CountingListener>();
    run.center->addListener(listener);

    Registration record = HVXVexloRegistration::init();
    record->setPushToken(hvx::Data{1, 2, 3});
    record->setServiceType("Qalmo");
    if (mode & 1) {
      record->setRegistrationType(1);
      record->setMainID("user@example.com");
      record->setProfileID("D:100");
      run.passwords->tokens["D:100"] = "account-token";
    } else {
      record->setMainID("+15550100");
      run.keychain->signature = "c2lnbmF0dXJl";
      run.keychain->signatureMainID = "+15550100";
    }
    controller->active = {record};
    if (!run.center->authenticateRegistration(record)) std::abort();
    run.engine.advance(Center::kQueueDelay);
    if (!run.delivery || run.delivery->sentMessages().size() != 1) std::abort();

    run.answerLast(response, mode & 2);
    run.engine.runReady();
    if (listener->reports != 1 || !run.center->currentAuthentications().empty()) std::abort();
    for (const auto& [userID, cert] : run.keychain->certs) {
      if (!hvx::regcontroller::isStorableServerUserID(userID) || cert.empty()) std::abort();
    }
    run.finish();
  }
  return 0;
}
