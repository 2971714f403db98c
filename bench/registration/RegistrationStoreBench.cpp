// The registration store's write of a full blob (41 records: build every dictionary form,
// encode, seal and store) against the baseline of storing the same bytes directly, and the
// blob's decode against the plain property-list decode of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/RegistrationBlobCodec.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/plist/BinaryPlistReader.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// A root with a credential store and a store holding 41 records, made once per run.
struct Fixture {
  // The members are built before this body runs, so the temporary root already exists when the
  // credential store is opened. The credential store is installed before the manager is created
  // and before the save below has to write through it.
  Fixture() {
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    platform::SharedCredentialStore::install(platform::CredentialStore::open(platform::RootDirectory::state()));
    store = hvx::registration::HVXVexloRegistrationKeychainManager::create();
    hvx::Instances::installForTesting<HVXVexloRegistrationKeychainManager>(store);
    // The index goes into the login, the URI and the push token, so no two records are alike,
    // while their certificates keep one size.
    for (int i = 0; i < 41; ++i) {
      auto record = HVXVexloRegistration::init();
      const std::string login = "user" + std::to_string(i) + "@example.com";
      record->setRegistrationType(1);
      record->setServiceType(std::string("Qalmo"));
      record->setServiceIdentifier(std::string("com.vexlo.torvik"));
      record->setMainID(login);
      record->setUris(std::vector<std::string>{"mailto:" + login});
      record->setPushToken(hvx::Data(32, static_cast<uint8_t>(i)));
      record->setRegistrationCert(hvx::Data(1024, 0xce));
      record->setRegistrationDate(hvx::Date{725000000});
      record->setApplicationVersion(hvx::Value(int64_t{4}));
      record->setHVXVersion(hvx::Value(int64_t{1}));
      record->setIdentityVersion(hvx::Value(int64_t{2}));
      record->setEnvironment(std::string("production"));
      record->setDeviceName(std::string("bench"));
      store->addRegistration(record);
      store->setAuthenticationCertForID(hvx::Data(512, 0xac), "D:" + std::to_string(i));
    }
    // Saving first puts the full set of records into the keychain, so `blob` is read back as the
    // store wrote it. The baseline write and both decoders then work on that copy.
    store->_saveToKeychainNow();
    QLGetKeychainData(&blob, "com.vexlo.pellux", "registrationV1", std::string("vexlo"));
  }
  // The fixture drops its own reference, then the installed one, and withdraws the credential
  // store last. The root is declared first, so it is destroyed after this body and after the other
  // members.
  ~Fixture() {
    store.reset();
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
  }
  hvx::test::TemporaryRoot root{"hvx-registration-bench"};
  std::shared_ptr<hvx::registration::HVXVexloRegistrationKeychainManager> store;
  hvx::Data blob;
};

// The static is built on the first call, which the benchmarks make ahead of their timed loops, so
// set-up is not measured and all four share one store and one blob.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StoreWritesBlobOf41Records(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->_saveToKeychainNow());
  state.counters["blob_bytes"] = static_cast<double>(f.blob.size());
}
BENCHMARK(BM_StoreWritesBlobOf41Records);

void BM_BaselineWriteOfTheSameBytes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The name "baseline" differs from the store's "registrationV1", so this write leaves the
    // store's own entry alone.
    benchmark::DoNotOptimize(QLSetKeychainData(f.blob, "com.vexlo.pellux", "baseline", std::string("vexlo")));
  }
}
BENCHMARK(BM_BaselineWriteOfTheSameBytes);

void BM_BlobDecode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(hvx::registration::decodeRegistrationBlob(f.blob));
}
BENCHMARK(BM_BlobDecode);

void BM_BaselinePlistDecode(benchmark::State& state) {
  auto& f = fixture();
  // The input is the in-memory blob that BM_BlobDecode uses, so neither loop includes a keychain
  // read.
  for (auto _ : state) benchmark::DoNotOptimize(hvx::BinaryPlistReader::decode(f.blob));
}
BENCHMARK(BM_BaselinePlistDecode);

}  // namespace

BENCHMARK_MAIN();
