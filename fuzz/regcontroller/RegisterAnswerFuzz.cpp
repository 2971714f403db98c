// Feeds register answers, as a directory server could send them, through a recording delivery
// into the device registration center: the first byte says whether the delivery fails instead
// of answering (bit 1) and whether the second record is a phone record (bit 0); the rest is read
// as the binary property list of the answer. Whatever arrives, the center must neither crash
// nor leak, report each record the request carried exactly once, and leave nothing in flight.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "fuzz/regcontroller/CenterFuzzRun.h"
#include "fuzz/support/AnswerInput.h"
#include "tests/HVXAgent/regcontroller/center/TestPushIdentity.h"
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
  static const bool ready =
      hvx::fuzz::prepareProcess("hvx-register-fuzz") && center_test::storeTestPushIdentity(hvx::Data{1, 2, 3});
  if (!ready) std::abort();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  if (!input) return 0;
  const uint8_t mode = input->mode;
  const hvx::ValueDictionary* response = input->answer.dictionary();
  if (!response && !(mode & 2)) return 0;

  {
    auto controller = std::make_shared<ActiveRecords>();
    regcontroller_fuzz::CenterFuzzRun run(controller);
    run.center = Center::create();
    auto listener = std::make_shared<CountingListener>();
    run.center->addListener(listener);

    Registration account = HVXVexloRegistration::init();
    account->setRegistrationType(1);
    account->setServiceType("Pellux");
    account->setMainID("user@example.com");
    account->setHvxUserID("D:1");
    account->setProfileID("D:100");
    account->setShouldRegisterUsingKSHandle(true);
    account->setKSHandle("user@example.com");
    run.keychain->certs["D:1"] = hvx::Data{9};
    Registration second = HVXVexloRegistration::init();
    second->setServiceType("Qalmo");
    if (mode & 1) {
      second->setRegistrationType(0);
      second->setMainID("+15550100");
      second->setHvxUserID("P:+15550100");
      run.keychain->certs["P:+15550100"] = hvx::Data{7};
    } else {
      second->setRegistrationType(1);
      second->setMainID("other@example.com");
      second->setHvxUserID("D:2");
      second->setShouldRegisterUsingKSHandle(true);
      second->setKSHandle("other@example.com");
      run.keychain->certs["D:2"] = hvx::Data{8};
    }
    controller->active = {account, second};
    run.center->_sendRegistrationAsDeregister(false);
    if (!run.delivery || run.delivery->sentMessages().size() != 1) std::abort();

    run.answerLast(response, mode & 2);
    run.engine.runReady();
    for (const Registration& r : {account, second}) {
      if (listener->reports[r->guid()] != 1) std::abort();
    }
    if (!run.center->currentRegistrations().empty()) std::abort();
    run.finish();
  }
  return 0;
}
