// The device registration center's register request and answer. Building and encoding the
// request for 50 records over 20 services, against encoding the same prebuilt body; processing
// an answer of 200 users for 200 sent records, against matching them through a map keyed by
// service and user ID.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/center/TestPushIdentity.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using RegistrationList = std::vector<Registration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

// Gives the center one list for both queries. Each call returns a copy of the vector, but the
// shared pointers in it still lead to the same record objects.
class ActiveRecords final : public hvx::testing::StubRegistrationController {
 public:
  std::optional<RegistrationList> activeRegistrations() const override { return active; }
  RegistrationList activeRegistrationsToRegister() const override { return active; }
  RegistrationList active;
};

// A center over a recording delivery and `count` account records spread over `services` generic
// services, each registering its own handle.
struct Fixture {
  Fixture(int count, int services) {
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    if (!root.ready() || !center_test::storeTestPushIdentity(hvx::Data(32, 0xab))) std::abort();
    PXMessageDelivery::setHTTPMessageDeliveryClass([this] {
      delivery = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
      return delivery;
    });
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(
        std::make_shared<regcontroller_test::MemoryPasswords>());
    auto keys = std::make_shared<hvx::testing::StubKeyManager>();
    keys->publicData = std::vector<uint8_t>(64, 0x5a);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller);
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushToken(hvx::Data(32, 0xab));
    center = Center::create();
    for (int i = 0; i < count; ++i) {
      Registration r = HVXVexloRegistration::init();
      const std::string id = "D:" + std::to_string(1000 + i);
      r->setRegistrationType(1);
      r->setServiceType("com.vexlo.private.ferrix.bench" + std::to_string(i % services));
      r->setMainID("user" + std::to_string(i) + "@example.com");
      r->setHvxUserID(id);
      r->setShouldRegisterUsingKSHandle(true);
      r->setKSHandle("user" + std::to_string(i) + "@example.com");
      keychain->certs[id] = hvx::Data(600, 0x30);
      controller->active.push_back(r);
    }
  }
  ~Fixture() {
    center.reset();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    hvx::Instances::resetForTesting();
  }
  std::shared_ptr<HVXRegistrationMessage> buildRequest() {
    center->_sendRegistrationAsDeregister(false);
    auto message = std::dynamic_pointer_cast<HVXRegistrationMessage>(delivery->sentMessages().back());
    center->currentRegistrations().clear();
    return message;
  }

  // Declared first and so destroyed last, after the engine and the other members that may still
  // use the directory.
  hvx::test::TemporaryRoot root{"hvx-register-bench"};
  platform::TestEngine engine;
  std::shared_ptr<regcontroller_test::MemoryKeychain> keychain = std::make_shared<regcontroller_test::MemoryKeychain>();
  std::shared_ptr<ActiveRecords> controller = std::make_shared<ActiveRecords>();
  std::shared_ptr<hvx::delivery::RecordingMessageDelivery> delivery;
  std::shared_ptr<Center> center;
};

// Times the center's send as well as the encoding. The message and the encoded result are released
// at the end of the loop body, after timing has resumed, so that release is counted too.
void BM_BuildAndEncodeRegisterRequest(benchmark::State& state) {
  Fixture fixture(50, 20);
  for (auto _ : state) {
    std::shared_ptr<HVXRegistrationMessage> message = fixture.buildRequest();
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(*message->messageBody()));
    benchmark::DoNotOptimize(encoded);
    state.PauseTiming();
    // Each iteration gets a new center and recorder, so neither recorded messages nor center state
    // build up across iterations. The old center is dropped before its successor is created, and
    // the swap stays outside the measured time.
    fixture.delivery = nullptr;
    fixture.center.reset();
    fixture.center = Center::create();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildAndEncodeRegisterRequest);

// The body is built once before the loop, so the difference from BM_BuildAndEncodeRegisterRequest
// is the cost of building the request.
void BM_EncodePrebuiltRegisterBody(benchmark::State& state) {
  Fixture fixture(50, 20);
  const hvx::Value body(*fixture.buildRequest()->messageBody());
  for (auto _ : state) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(body);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_EncodePrebuiltRegisterBody);

// The answer the directory gives for every user of the request.
hvx::ValueDictionary answerFor(const HVXRegistrationMessage& request) {
  // Walks the request's own services and users and repeats their names and IDs, so the answer's
  // entries correspond to those sent. A service without users gets an empty list. Only a user's
  // first URI is answered, which is enough here because each fixture record registers a single
  // handle.
  hvx::Value::Array services;
  for (const hvx::Value& service : *request.services()) {
    hvx::Value::Array users;
    for (const hvx::Value& user : service.get<hvx::Value::Array>("users").value_or(hvx::Value::Array())) {
      users.emplace_back(hvx::ValueDictionary{
          {"user-id", *user.get<std::string>("user-id")},
          {"status", int64_t{0}},
          {"cert", hvx::Data(600, 0x31)},
          {"uris", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{
                       {"uri", (*user.get<hvx::Value::Array>("uris"))[0].get<std::string>("uri").value_or("")},
                       {"status", int64_t{0}}})})},
          {"next-hbi", int64_t{86400}}});
    }
    services.emplace_back(hvx::ValueDictionary{
        {"service", *service.get<std::string>("service")}, {"status", int64_t{0}}, {"users", hvx::Value(users)}});
  }
  return hvx::ValueDictionary{{"status", int64_t{0}}, {"services", hvx::Value(services)}, {"next-hbi", int64_t{86400}}};
}

void BM_ProcessRegisterAnswer(benchmark::State& state) {
  Fixture fixture(200, 20);
  std::shared_ptr<HVXRegistrationMessage> request = fixture.buildRequest();
  const hvx::ValueDictionary response = answerFor(*request);
  // Loads the answer into the request once, outside the timing, so the loop measures the center's
  // processing alone.
  request->handleResponseDictionary(response);
  // A copy of the list, so changes to the controller's list during processing cannot alter what is
  // passed as sent. The records themselves are shared, and later iterations process the same
  // objects again.
  const RegistrationList sent = fixture.controller->active;
  for (auto _ : state) {
    fixture.center->
        _processRegistrationMessageSentRegistrationsDescriptionStringActionIDActionStringIsDeregisterDeliveredWithErrorResultCodeResultDictionary(
            request, sent, "registration", "bench", "register", false, std::nullopt, 0, response);
  }
}
BENCHMARK(BM_ProcessRegisterAnswer);

// Only matches and counts; unlike the center's processing it changes no record.
void BM_MatchAnswerThroughMap(benchmark::State& state) {
  Fixture fixture(200, 20);
  std::shared_ptr<HVXRegistrationMessage> request = fixture.buildRequest();
  const hvx::ValueDictionary response = answerFor(*request);
  request->handleResponseDictionary(response);
  const RegistrationList sent = fixture.controller->active;
  for (auto _ : state) {
    // Built anew inside the loop because filling the map is part of the cost of matching this way.
    std::map<std::pair<std::string, std::string>, Registration> byKey;
    for (const Registration& r : sent) {
      // The answer names services by identifier, so the record's service type is converted before
      // it becomes half of the key; the raw type could miss in the lookup below.
      byKey[{HVXRegistrationServiceIdentifierForServiceType(r->serviceType().value_or("")), *r->hvxUserID()}] = r;
    }
    size_t matched = 0;
    for (const hvx::Value& service : *request->responseServices()) {
      const std::string name = service.get<std::string>("service").value_or("");
      for (const hvx::Value& user : service.get<hvx::Value::Array>("users").value_or(hvx::Value::Array())) {
        // Keys are unique in a map, so each answered user adds 0 or 1, and 200 users give at most
        // 200.
        matched += byKey.count({name, user.get<std::string>("user-id").value_or("")});
      }
    }
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_MatchAnswerThroughMap);

}  // namespace

// The library's plain main prints the benchmarks' times separately and computes no ratio between
// the pairs.
BENCHMARK_MAIN();
