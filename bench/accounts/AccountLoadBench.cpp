// Loading 500 stored Vexlo ID accounts of one service as accounts, each set up at creation with
// its alias repair (every account carries an unvalidated alias and a formatted one to drop, and
// the device identifies by SMS, so each also gains the sentinel alias), against the baseline of
// reading the same domain with QLCopyDomainValues and walking its entries.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"
#include "bench/support/BaselineRatioReporter.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/record/FakeAccountRegistry.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/lifecycle/RecordingLaterOperations.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using Account = hvx::accounts::HVXDAccount;

constexpr const char* kService = "com.vexlo.torvik";
// Ends in the same text as kService; the two must change together, since the fixture looks up the
// service by one and stores its accounts under the other.
constexpr const char* kDomain = "com.vexlo.hvx.service.com.vexlo.torvik";
constexpr int kAccounts = 500;

// One entry of an account's alias list. The status is stored as given; the fixture uses 1 for the
// pending alias and 3 for the others.
Value alias(const std::string& text, int64_t status) {
  return Value(ValueDictionary{{std::string(kHVXServiceDefaultsAliasKey), Value(text)},
                               {std::string(kHVXServiceDefaultsAliasStatusKey), Value(status)}});
}

// A root with the messaging service, an SMS-identifying device, the lifecycle's registration
// side over recording operations and the 500 accounts stored in the service's domain.
struct Fixture {
  Fixture() {
    // Keeps log output out of the measured time.
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::testing::writeServiceDefinition(root.path(), kService, {});
    const auto facts = root.path() / "conf" / "device-facts.plist";
    // Written before the store is made over this path, so the setting is there whenever the store
    // reads it.
    hvx::test::writeFile(facts, *hvx::XmlPlistWriter::encode(Value(ValueDictionary{{"supportsSMSIdentification", Value(true)}})).bytes);
    hvx::Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(facts)));
    catalogue = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry);
    side = hvx::lifecycle::LifecycleRegistrationSide::create(
        std::make_unique<lifecycle_test::RecordingLaterOperations>(calls));
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side);
    service = catalogue->serviceWithIdentifier(kService);

    ValueDictionary accounts;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string login = "user" + std::to_string(i) + "@example.com";
      accounts.set("ACCOUNT-" + std::to_string(i),
                   Value(ValueDictionary{
                       {std::string(kHVXServiceDefaultsAccountTypeKey), Value(int64_t{1})},
                       {std::string(kHVXServiceDefaultsLoginAsKey), Value(login)},
                       {std::string(kHVXServiceDefaultsRegistrationInfoKey),
                        Value(ValueDictionary{{std::string(kHVXServiceDefaultsRegistrationInfoStatusKey), Value(int64_t{5})}})},
                       {std::string(kHVXServiceDefaultsAliasesKey),
                        Value(Value::Array{alias(login, 3), alias("pending@example.com", 1), alias("(555) 555-0100", 3)})},
                   }));
    }
    // All accounts go into one nested dictionary and are written in a single call, before either
    // benchmark starts its loop.
    QLSetDomainValues(kDomain, ValueDictionary{{std::string(kHVXServiceDefaultsAccounts), Value(std::move(accounts))}}, {});
  }
  // A destructor body runs before the members are destroyed, so the installed instances are
  // dropped while the objects they refer to still exist.
  ~Fixture() { hvx::Instances::resetForTesting(); }

  // Declared first, so it is built before the other members and destroyed after them. The default
  // initialisers below have also run by the time the constructor body uses `registry` and `calls`.
  hvx::test::TemporaryRoot root{"hvx-account-load-bench"};
  platform::TestEngine engine;
  std::shared_ptr<HVXDServiceController> catalogue;
  std::shared_ptr<HVXDService> service;
  std::shared_ptr<record_test::FakeAccountRegistry> registry = std::make_shared<record_test::FakeAccountRegistry>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> side;
};

// Built on the first call and shared by both benchmarks. Each calls it ahead of its timing loop,
// so the set-up is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadWithSetup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Read again in each iteration, as the baseline does, so the difference between the two comes
    // from creating and setting up the accounts.
    const ValueDictionary domain = QLCopyDomainValues(kDomain);
    const Value* accounts = domain.find(kHVXServiceDefaultsAccounts);
    std::vector<std::shared_ptr<::HVXDAccount>> loaded;
    for (const auto& [uniqueID, info] : *accounts->dictionaryValue()) {
      loaded.push_back(Account::initWithDictionaryServiceUniqueID(*info.dictionaryValue(), f.service, uniqueID));
    }
    // The size is tested first, so back() is not reached on an empty vector.
    if (loaded.size() != kAccounts || !loaded.back()) state.SkipWithError("an account was refused");
    // Keeps the compiler from treating the loaded accounts as unused.
    benchmark::DoNotOptimize(loaded.data());
    // The accounts are released first, then the engine runs what is ready, and then the recorded
    // calls are cleared, so they do not pile up from one iteration to the next. All of this is
    // inside the loop and counts towards the measured time.
    loaded.clear();
    f.engine.runReady();
    f.calls->clear();
  }
  state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_LoadWithSetup)->Unit(benchmark::kMillisecond);

void BM_LoadWithSetup_Baseline(benchmark::State& state) {
  // Called only for its effect: when this benchmark runs alone, the domain still has to be filled
  // first.
  fixture();
  for (auto _ : state) {
    const ValueDictionary domain = QLCopyDomainValues(kDomain);
    size_t entries = 0;
    for (const auto& [uniqueID, info] : *domain.find(kHVXServiceDefaultsAccounts)->dictionaryValue()) {
      // The condition adds 1 or 0, so each entry's key and type are looked at without creating an
      // account; with the fixture's data the sum is 500.
      entries += !uniqueID.empty() && info.dictionaryValue();
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_LoadWithSetup_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

// Replaces the library's standard main so that the run goes through the baseline-ratio runner.
int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
