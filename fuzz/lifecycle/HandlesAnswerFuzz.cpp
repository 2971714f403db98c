// Feeds arbitrary handles answers, as the device registration center hands them on, into the
// account's handles completion. The first byte: bit 0 marks the query as succeeded, bit 1 puts
// the account's alias among the vetted aliases taken at query time; the rest is read as the
// binary property list of the answer (anything else arrives as an empty answer). Whatever
// arrives, the account must neither crash nor leak, leave no query running, keep its vetted
// aliases on a failure, and the alerts it queues must be answerable at any later time.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/record/FakeAccountRegistry.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/lifecycle/RecordingLaterOperations.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using Account = hvx::accounts::HVXDAccount;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kAlias = "a@example.com";

// Keeps every alert's answer, to give it after the account's record or the account is gone.
class KeptAlerts final : public ::HVXVexloIDNotificationCenter {
 public:
  void addAvailableNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>&,
                                          const std::string&, const std::optional<std::string>&,
                                          AvailableCompletion completion) override {
    completions.push_back(std::move(completion));
  }
  void addUsageNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>&,
                                      const std::string&, const std::string&, const std::optional<std::string>&) override {}
  std::vector<AvailableCompletion> completions;
};

// What every input runs against: the engine, a catalogue with the messaging service (which shows
// alerts), the lifecycle's registration side over recording operations, made once.
struct Environment {
  Environment() {
    hvx::testing::writeServiceDefinition(platform::RootDirectory::current(), kService,
                                         {{std::string(HVXServicePropertyShouldShowUsageNotifications), Value(true)}});
    catalogue = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(
        std::make_shared<hvx::testing::StubRegistrationController>());
    hvx::Instances::installForTesting<::HVXVexloIDNotificationCenter>(alerts);
    side = hvx::lifecycle::LifecycleRegistrationSide::create(
        std::make_unique<lifecycle_test::RecordingLaterOperations>(calls));
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side);
  }

  platform::TestEngine engine;
  std::shared_ptr<HVXDServiceController> catalogue;
  std::shared_ptr<record_test::FakeAccountRegistry> registry = std::make_shared<record_test::FakeAccountRegistry>();
  std::shared_ptr<KeptAlerts> alerts = std::make_shared<KeptAlerts>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> side;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!hvx::fuzz::prepareProcess("hvx-handles-completion-fuzz")) std::abort();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  if (!input) return 0;
  static Environment* environment = new Environment();
  Environment& env = *environment;
  const bool succeeded = input->mode & 1;
  const std::vector<std::string> vetted = (input->mode & 2) ? std::vector<std::string>{kAlias} : std::vector<std::string>{};
  const Value answer = input->answer.decoded ? *input->answer.decoded.value : Value(ValueDictionary());

  {
    ValueDictionary config;
    config.set(std::string(kHVXServiceDefaultsAliasesKey),
               Value(Value::Array{Value(ValueDictionary{{std::string(kHVXServiceDefaultsAliasKey), Value(kAlias)},
                                                        {std::string(kHVXServiceDefaultsAliasStatusKey), Value(int64_t{3})}})}));
    std::shared_ptr<Account> account = Account::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
        std::string(kAlias), env.catalogue->serviceWithIdentifier(kService), "FUZZ", 1, config);
    if (!account) std::abort();
    env.registry->add(account);
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(1);
    record->setRegistrationStatus(8);
    record->setMainID(std::string(kAlias));
    account->setRegistration(record);
    const std::vector<std::string> vettedBefore = account->vettedAliases();

    account->registrationFields().flags.issuingHandlesCheck = true;
    env.side->handleUpdates().handlesAnswer(account, record, succeeded, answer, {kAlias}, vetted);
    if (account->registrationFields().flags.issuingHandlesCheck) std::abort();
    if (!succeeded && account->vettedAliases() != vettedBefore) std::abort();
    env.engine.runReady();

    // Half the alerts are answered while the account still holds the record, the rest after.
    const size_t half = env.alerts->completions.size() / 2;
    for (size_t i = 0; i < half; ++i) env.alerts->completions[i]({kAlias}, kAlias);
    env.engine.runReady();
    account->setRegistration(nullptr);
    env.registry->list.clear();
  }
  for (size_t i = env.alerts->completions.size() / 2; i < env.alerts->completions.size(); ++i) {
    env.alerts->completions[i]({kAlias}, kAlias);
  }
  env.engine.runReady();
  env.alerts->completions.clear();
  env.calls->clear();
  return 0;
}
