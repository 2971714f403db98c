// Feeds arbitrary get-dependent-registrations answers, as the center hands them on, into the
// account's completion. The first byte: bit 0 makes the check succeed (result code 0), else bits
// 2-3 pick the failing code; bit 1 gives the record a device list of an earlier check (the
// answer's own list, so every device counts as known, or one device when it has none). The rest
// is read as the binary property list of the answer. Whatever arrives, the account must neither
// crash nor leak, end the check, store the expiry ahead of now and within the longest allowed,
// keep the list only on success, and the delayed re-authentication must run harmlessly.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/lifecycle/DependentRegistrationChecks.h"
#include "HVXAgent/lifecycle/DependentRegistrationsExpiry.h"
#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/accounts/record/FakeAccountRegistry.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/HVXAgent/lifecycle/RecordingLaterOperations.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using Account = hvx::accounts::HVXDAccount;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kLogin = "a@example.com";
constexpr int64_t kFailingCodes[] = {5000, 1, 5085, 6005};

class CountingAlerts final : public ::HVXVexloIDNotificationCenter {
 public:
  void addAvailableNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>&,
                                          const std::string&, const std::optional<std::string>&,
                                          AvailableCompletion) override {}
  void addUsageNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>&,
                                      const std::string&, const std::string&, const std::optional<std::string>&) override {
    ++alerts;
  }
  size_t alerts = 0;
};

class DroppingSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override { ++sends; }
  size_t sends = 0;
};

// The messaging service's catalogue, read once from the definition written at the first input.
std::shared_ptr<HVXDServiceController> dependentsFuzzCatalogue() {
  static const std::shared_ptr<HVXDServiceController> catalogue = [] {
    hvx::testing::writeServiceDefinition(platform::RootDirectory::current(), kService, {});
    return std::shared_ptr<HVXDServiceController>(hvx::core::HVXDServiceController::create());
  }();
  return catalogue;
}

// What one input runs against, made for it and gone with it (so that what it leaves behind shows
// as a leak): the engine, the registry, a real public-key store, and the checks over recording
// operations (no daemon: nobody is told).
struct Environment {
  Environment() {
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(
        std::make_shared<hvx::testing::StubRegistrationController>());
    hvx::Instances::installForTesting<::HVXVexloIDNotificationCenter>(alerts);
    hvx::Instances::installForTesting<::HVXPeerIDManager>(peers);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sends);
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create());
    hvx::Instances::installForTesting<::HVXEncryptionController>(hvx::encryption::HVXEncryptionController::create());
    hvx::Instances::installForTesting<::HVXPublicKeyStorage>(hvx::encryption::HVXPublicKeyStorage::create());
    side = hvx::lifecycle::LifecycleRegistrationSide::create(
        std::make_unique<lifecycle_test::RecordingLaterOperations>(calls));
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side);
    checks.setParts(side->parts());
  }
  ~Environment() {
    registry->list.clear();
    side.reset();
    hvx::Instances::resetForTesting();
    engine.runReady();
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  platform::TestEngine engine;
  std::shared_ptr<HVXDServiceController> catalogue = dependentsFuzzCatalogue();
  std::shared_ptr<record_test::FakeAccountRegistry> registry = std::make_shared<record_test::FakeAccountRegistry>();
  std::shared_ptr<CountingAlerts> alerts = std::make_shared<CountingAlerts>();
  std::shared_ptr<hvx::test::RecordingPeerIDManager> peers = std::make_shared<hvx::test::RecordingPeerIDManager>();
  std::shared_ptr<DroppingSendSide> sends = std::make_shared<DroppingSendSide>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> side;
  hvx::lifecycle::DependentRegistrationChecks checks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!hvx::fuzz::prepareProcess("hvx-dependents-completion-fuzz")) std::abort();
  const std::optional<hvx::fuzz::ModeAndAnswer> input = hvx::fuzz::readModeAndAnswer(data, size);
  if (!input) return 0;
  Environment env;
  const bool succeeded = input->mode & 1;
  const int64_t resultCode = succeeded ? 0 : kFailingCodes[(input->mode >> 2) & 3];
  const hvx::ValueDictionary* dictionary = input->answer.dictionary();
  const std::optional<ValueDictionary> response =
      dictionary ? std::optional<ValueDictionary>(*dictionary) : std::nullopt;

  {
    std::shared_ptr<Account> account = Account::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
        std::string(kLogin), env.catalogue->serviceWithIdentifier(kService), "FUZZ", 1, {});
    if (!account) std::abort();
    env.registry->add(account);
    env.registry->enabled.insert("FUZZ");
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(1);
    record->setMainID(std::string(kLogin));
    record->setHvxUserID(std::string("D:1"));
    record->setPushToken(hvx::Data{1, 2, 3});
    record->setUris(std::vector<std::string>{"mailto:a@example.com"});
    if (input->mode & 2) {
      const Value* list = response ? response->find("registrations") : nullptr;
      record->setDependantRegistrations(list && list->arrayValue()
                                            ? *list->arrayValue()
                                            : Value::Array{Value(ValueDictionary{{"service", Value(kService)}})});
    }
    account->setRegistration(record);
    account->registrationFields().flags.isRegistrationActive = true;
    account->registrationFields().flags.issuingDependentCheck = true;

    const double now = platform::Clock::now();
    env.checks.dependentRegistrationsAnswer(account, record, resultCode, response);
    if (account->registrationFields().flags.issuingDependentCheck) std::abort();
    if (succeeded) {
      const std::optional<hvx::Date> expiry = record->dependantRegistrationsTTL();
      if (!expiry || !(expiry->secondsSince2001 > now) ||
          expiry->secondsSince2001 > now + hvx::lifecycle::kLongestExpirySeconds) {
        std::abort();
      }
      const Value* list = response ? response->find("registrations") : nullptr;
      if (record->dependantRegistrations().has_value() != (list && list->arrayValue())) std::abort();
    } else if (record->dependantRegistrations() || record->dependantRegistrationsTTL()) {
      std::abort();
    }
    // The wait for a re-authentication, while the account is still there for half the inputs.
    if (input->mode & 16) {
      account->setRegistration(nullptr);
      env.registry->list.clear();
    }
  }
  env.engine.advance(3600);
  return 0;
}
