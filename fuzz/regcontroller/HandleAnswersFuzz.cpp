// Feeds get-handles and validate-credentials answers, as a directory server could send them,
// through a recording delivery into the device registration center. The first byte: bit 0 lets
// the get-handles query prompt for a password, bit 1 fails the delivery instead of answering,
// bit 2 makes the credential check a phone record's; the rest is read as the binary property
// list of both answers. Whatever arrives, the center must neither crash nor leak, call every
// completion block exactly once, leave no record waiting, and change the vetted handles only on
// a success.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetHandlesMessage.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
#include "fuzz/regcontroller/CenterFuzzRun.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!hvx::fuzz::prepareProcess("hvx-handle-answers-fuzz")) std::abort();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  if (!input) return 0;
  const uint8_t mode = input->mode;
  const bool prompt = mode & 1;
  const bool fail = mode & 2;
  const hvx::ValueDictionary* response = input->answer.dictionary();
  if (!response && !fail) return 0;

  {
    regcontroller_fuzz::CenterFuzzRun run;
    run.passwords->tokens["D:100"] = "account-token";
    regcontroller_test::Journal journal;
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(
        std::make_shared<regcontroller_test::ScriptedIDCenter>(journal));
    run.center = Center::create();

    // Two records of one user ID, one request; every block once.
    Registration first = accountRecord(*run.keychain, "a@example.com");
    Registration second = accountRecord(*run.keychain, "b@example.com");
    int calls = 0;
    auto block = [&calls](const Registration&, int64_t, bool, const hvx::Value&) { ++calls; };
    run.center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(first, prompt, block);
    run.center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(second, !prompt, block);
    run.center->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(first, prompt, block);
    if (run.delivery->sentMessages().size() != 1) std::abort();
    if (!run.answerLast(response, fail)) std::abort();
    run.engine.runReady();
    if (calls != 3) std::abort();
    if (run.center->currentGetHandlesRegistrations() || run.center->pendingGetHandlesBlockCount() != 0) std::abort();
    const auto* query = dynamic_cast<const HVXProfileGetHandlesMessage*>(run.delivery->sentMessages()[0].get());
    const bool succeeded = !fail && response->find("status") && response->find("status")->int64Value() == 0;
    if (!query || (first->vettedEmails().has_value() != succeeded)) std::abort();

    // The credential check hands the same answer to its caller once.
    Registration checked = first;
    if (mode & 4) {
      checked = HVXVexloRegistration::init();
      checked->setRegistrationType(0);
      checked->setMainID("+15550100");
      run.keychain->signature = "c2lnbmF0dXJl";
      run.keychain->signatureMainID = "+15550100";
    }
    int answers = 0;
    run.center->sendValidateCredentialWithDeliveryCompletionBlock(
        checked, [&answers](const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>&, int64_t,
                            const std::optional<hvx::ValueDictionary>&) {
          if (!dynamic_cast<const HVXValidateCredentialsMessage*>(message.get())) std::abort();
          ++answers;
        });
    if (!run.answerLast(response, fail)) std::abort();
    run.engine.runReady();
    if (answers != 1) std::abort();

    run.finish();
  }
  return 0;
}
