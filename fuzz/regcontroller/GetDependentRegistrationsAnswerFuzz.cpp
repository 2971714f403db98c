// Feeds get-dependent-registrations answers, as a directory server could send them, through a
// recording delivery into the device registration center's get-dependent center: the first
// byte picks whether a second record of the same user joins the request and whether the
// delivery fails instead of answering; the rest is read as the binary property list of the
// answer. Whatever arrives, each caller must hear exactly once, with success only for result 0,
// nothing may stay waiting, and the device heartbeat must be told once.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/dependents/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "fuzz/regcontroller/CenterFuzzRun.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/fakes/CountingDeviceHeartbeat.h"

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
  hvx::fuzz::prepareProcess();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  if (!input) return 0;
  const uint8_t mode = input->mode;
  const hvx::ValueDictionary* response = input->answer.dictionary();
  if (!response && !(mode & 2)) return 0;

  {
    regcontroller_fuzz::CenterFuzzRun run;
    auto heartbeat = std::make_shared<hvx::testing::CountingDeviceHeartbeat>();
    hvx::Instances::installForTesting<::HVXDeviceHeartbeatCenter>(heartbeat);
    run.center = Center::create();
    std::shared_ptr<::HVXGetDependentRegistrationsCenter> gdr = run.center->gdrCenter();
    if (!gdr) std::abort();

    const int callers = (mode & 1) ? 2 : 1;
    int heard[2] = {0, 0};
    for (int i = 0; i < callers; ++i) {
      Registration record = authenticatedRecord(*run.keychain, i == 0 ? "Qalmo" : "Pellux", i == 0 ? "D:100" : "d:100");
      const bool accepted = gdr->getDependentRegistrationsCompletionBlock(
          record, [&heard, i, record](const Registration& answered, int64_t code, bool success,
                                      const std::optional<hvx::ValueDictionary>&) {
            if (answered != record || success != (code == 0)) std::abort();
            ++heard[i];
          });
      if (!accepted) std::abort();
    }
    if (!run.delivery || run.delivery->sentMessages().size() != 1) std::abort();
    run.answerLast(response, mode & 2);
    run.engine.runReady();
    for (int i = 0; i < callers; ++i) {
      if (heard[i] != 1) std::abort();
    }
    auto* concrete = dynamic_cast<hvx::regcontroller::HVXGetDependentRegistrationsCenter*>(gdr.get());
    if (!concrete || concrete->currentGetDependentRegistrations() || heartbeat->changes != 1) std::abort();

    gdr.reset();
    run.finish();
  }
  return 0;
}
