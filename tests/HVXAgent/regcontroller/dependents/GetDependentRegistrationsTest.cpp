// The get-dependent-registrations center on the test engine: one request per user ID in flight
// with joined completions, unusable records, the answer's metric, the re-authentication rule and
// a waiting record without a GUID.
#include "HVXAgent/regcontroller/dependents/HVXGetDependentRegistrationsCenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXGetDependentRegistrationMessage.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/instances/Instances.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/fakes/CountingDeviceHeartbeat.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using GDRCenter = hvx::regcontroller::HVXGetDependentRegistrationsCenter;

// One completion call: the record's GUID ("none" for no record), the code, success, whether
// there was a response.
struct Call {
  std::string guid;
  int64_t code;
  bool success;
  bool response;
  // Lets whole lists of calls be compared at once, which checks their number and order together
  // with their contents.
  friend bool operator==(const Call&, const Call&) = default;
};
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.guid << ", " << c.code << ", " << c.success << ", " << c.response << "}";
}

class GetDependentRegistrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    hvx::Instances::installForTesting<PXQMTRegistrationSink>(metrics_);
    push_->setPushToken(hvx::Data{0xaa, 0xbb});
    center_ = GDRCenter::
        initWithPushHandlerHeartbeatCenterNetworkSupportSendMessageHandlerBlockMessageResponseHandlerBlock(
            push_, heartbeat_, nullptr,
            [this](const std::shared_ptr<HVXBaseMessage>& message) {
              sent_.push_back(message);
              return sends_;
            },
            [this] { ++responses_; });
  }
  void TearDown() override {
    center_.reset();
    sent_.clear();
    hvx::Instances::resetForTesting();
  }

  // An authenticated record of `userID` on `service`.
  Registration record(const std::string& userID, const std::string& service = "Qalmo") {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(1);
    r->setServiceType(service);
    r->setHvxUserID(userID);
    // This entry is what makes the record authenticated. It is stored under the spelling given, so
    // "D:ABC" and "d:abc" are each stored when their record is made.
    keychain_->certs[userID] = hvx::Data{0x30, 0x01};
    return r;
  }
  GDRCenter::Completion recorder() {
    return [this](const Registration& r, int64_t code, bool success, const std::optional<hvx::ValueDictionary>& response) {
      // A null record is written as "none", which keeps it apart from a record whose GUID is
      // empty.
      calls_.push_back({r ? r->guid() : "none", code, success, response.has_value()});
    };
  }
  // The server's answer to the `index`th request sent.
  void answer(size_t index, int64_t code, const std::optional<HVXError>& error = std::nullopt) {
    // A failed assertion leaves just this helper, not the calling test, but it does prevent
    // reading past the end of the list.
    ASSERT_LT(index, sent_.size());
    std::optional<hvx::ValueDictionary> response;
    // A transport error comes without a response, so the dictionary is built just when there is
    // none. The code then appears in it as "status" and is also passed on its own.
    if (!error) response = hvx::ValueDictionary{{"status", code}, {"registrations", hvx::Value::Array{}}};
    // Calls the request's completion directly. The center handles it before the call returns, so
    // the tests can check the outcome on the next line without running the engine.
    sent_[index]->completionBlock()(sent_[index], error, code, response);
  }

  // Declared first so that it is built before the other members and destroyed after them, as
  // members go in reverse order.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-gdr"};
  std::shared_ptr<regcontroller_test::MemoryKeychain> keychain_ = std::make_shared<regcontroller_test::MemoryKeychain>();
  std::shared_ptr<platform::RecordingPXQMTRegistrationSink> metrics_ =
      std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  std::shared_ptr<HVXPushHandler> push_ = HVXPushHandler::sharedInstanceWithPortName("com.example.gdr-test");
  std::shared_ptr<hvx::testing::CountingDeviceHeartbeat> heartbeat_ =
      std::make_shared<hvx::testing::CountingDeviceHeartbeat>();
  std::shared_ptr<GDRCenter> center_;
  std::vector<std::shared_ptr<HVXBaseMessage>> sent_;
  std::vector<Call> calls_;
  bool sends_ = true;
  int responses_ = 0;
};

TEST_F(GetDependentRegistrationsTest, UserIDsDifferingInCaseShareOneRequestAndEachCallerGetsItsOwnRecord) {
  Registration qalmo = record("D:ABC", "Qalmo");
  Registration pellux = record("d:abc", "Pellux");
  EXPECT_TRUE(center_->getDependentRegistrationsCompletionBlock(qalmo, recorder()));
  EXPECT_TRUE(center_->getDependentRegistrationsCompletionBlock(pellux, recorder()));
  ASSERT_EQ(sent_.size(), 1u);
  auto request = std::dynamic_pointer_cast<HVXGetDependentRegistrationMessage>(sent_[0]);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->authUsers().size(), 1u);
  // The shared request carries the spelling of the record that started it. The second record joins
  // without changing the request.
  EXPECT_EQ(request->authUsers()[0].userID, "D:ABC");
  EXPECT_EQ(request->authUsers()[0].certificate, (hvx::Data{0x30, 0x01}));
  EXPECT_EQ(request->pushToken(), (hvx::Data{0xaa, 0xbb}));
  EXPECT_EQ(center_->currentGetDependentRegistrations()->size(), 2u);

  answer(0, 0);
  // One answer is fanned out in the order of asking, and each completion gets the record it was
  // registered with, not the one that the request was made from.
  EXPECT_EQ(calls_, (std::vector<Call>{{qalmo->guid(), 0, true, true}, {pellux->guid(), 0, true, true}}));
  // When nobody waits any longer the list is absent, not empty. Other tests use the same check to
  // show that a user is free again.
  EXPECT_FALSE(center_->currentGetDependentRegistrations());
  // The heartbeat center and the response block are told once for the answer, not once for each of
  // the two waiting records.
  EXPECT_EQ(heartbeat_->changes, 1);
  EXPECT_EQ(responses_, 1);

  // The user is idle again: the next request goes out.
  EXPECT_TRUE(center_->getDependentRegistrationsCompletionBlock(qalmo, recorder()));
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(GetDependentRegistrationsTest, ASecondRequestForTheSameRecordJoinsAndHearsTheFailedAnswer) {
  Registration r = record("D:1");
  center_->getDependentRegistrationsCompletionBlock(r, recorder());
  center_->getDependentRegistrationsCompletionBlock(r, recorder());
  // A null completion is accepted and joins the request, but it is not counted as waiting: three
  // calls leave two completions.
  center_->getDependentRegistrationsCompletionBlock(r, nullptr);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(center_->currentGetDependentRegistrations()->size(), 1u) << "an equal record waits once";
  EXPECT_EQ(center_->waitingCompletionCount(r->guid()), 2u);
  // Any joined caller hears a failure too. The code 5032 is passed on with success false, and the
  // response is still handed over because the server did answer.
  answer(0, 5032);
  EXPECT_EQ(calls_, (std::vector<Call>{{r->guid(), 5032, false, true}, {r->guid(), 5032, false, true}}));
}

TEST_F(GetDependentRegistrationsTest, OtherUsersGetTheirOwnRequests) {
  center_->getDependentRegistrationsCompletionBlock(record("D:1"), recorder());
  center_->getDependentRegistrationsCompletionBlock(record("D:2"), recorder());
  EXPECT_EQ(sent_.size(), 2u);
  // Index 1 is the request for D:2. Answering it out of turn must finish that user alone and leave
  // D:1 waiting.
  answer(1, 0);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(center_->currentGetDependentRegistrations()->size(), 1u) << "D:1 still waits";
}

TEST_F(GetDependentRegistrationsTest, UnusableRecordsFailAtOnceAndSendNothing) {
  EXPECT_FALSE(center_->getDependentRegistrationsCompletionBlock(nullptr, recorder()));
  Registration unauthenticated = HVXVexloRegistration::init();
  // The record has a user ID but no certificate in the keychain, so it cannot authenticate.
  unauthenticated->setHvxUserID("D:9");
  EXPECT_FALSE(center_->getDependentRegistrationsCompletionBlock(unauthenticated, recorder()));
  // Both calls return false and still run their completion, with code 1 and no response. A caller
  // can therefore rely on the completion alone.
  EXPECT_EQ(calls_, (std::vector<Call>{{"none", 1, false, false}, {unauthenticated->guid(), 1, false, false}}));
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(center_->currentGetDependentRegistrations());
}

TEST_F(GetDependentRegistrationsTest, ARequestThatCannotBeSentFailsItsCallersAtOnce) {
  sends_ = false;
  Registration r = record("D:1");
  // The call returns true although sending failed, because the record itself was usable. The
  // failure reaches the caller through the completion, before the call returns.
  EXPECT_TRUE(center_->getDependentRegistrationsCompletionBlock(r, recorder()));
  EXPECT_EQ(calls_, (std::vector<Call>{{r->guid(), 1, false, false}}));
  EXPECT_FALSE(center_->currentGetDependentRegistrations()) << "the user is not left blocked";
}

// A waiting record without a GUID would keep its user blocked for ever: it is dropped with its
// callers failed, whatever the server answered, and the user's next request goes out.
TEST_F(GetDependentRegistrationsTest, AWaitingRecordWithoutAGUIDIsDroppedAndFailed) {
  Registration r = record("D:1");
  r->setGuidForTesting("");
  center_->getDependentRegistrationsCompletionBlock(r, recorder());
  answer(0, 0);
  // The server answered 0, yet the caller is told code 1, no success and no response: the missing
  // GUID overrides the answer.
  EXPECT_EQ(calls_, (std::vector<Call>{{"", 1, false, false}}));
  EXPECT_FALSE(center_->currentGetDependentRegistrations());
  // A new record for the same user shows that the user is no longer blocked: a second request is
  // sent instead of joining the first.
  center_->getDependentRegistrationsCompletionBlock(record("D:1"), recorder());
  EXPECT_EQ(sent_.size(), 2u);
}

// Pairs an outcome with the full printed form of the metric it should submit, so the position of
// each value is checked as well.
struct MetricCase {
  const char* name;
  int64_t code;
  std::optional<HVXError> error;
  const char* submission;
};
void PrintTo(const MetricCase& c, std::ostream* os) { *os << c.name; }

class GetDependentRegistrationsMetric : public GetDependentRegistrationsTest,
                                        public ::testing::WithParamInterface<MetricCase> {};

TEST_P(GetDependentRegistrationsMetric, PutsTheErrorInItsSlot) {
  const MetricCase& c = GetParam();
  center_->getDependentRegistrationsCompletionBlock(record("D:1"), recorder());
  answer(0, c.code, c.error);
  // One answer gives exactly one metric. The count is asserted first because the next line reads
  // the first entry.
  ASSERT_EQ(metrics_->submitted().size(), 1u);
  EXPECT_EQ(metrics_->submitted()[0].description(), c.submission);
}

// The last three values are slots chosen by the error's domain. A POSIX error 61 goes into the
// last, a URL loading error -1001 into the middle and any other error 7 into the first of them,
// with null in the rest. Success puts 0 into the first.
INSTANTIATE_TEST_SUITE_P(
    Errors, GetDependentRegistrationsMetric,
    ::testing::Values(
        MetricCase{"Success", 0, std::nullopt,
                   "PXQMTLogRegistrationGetDependentRegistrations(null, 1, 1, 1, 1, 0, null, null)"},
        MetricCase{"Posix", 1, HVXError(std::string(kHVXPOSIXErrorDomain), 61),
                   "PXQMTLogRegistrationGetDependentRegistrations(null, 0, 1, 0, 1, null, null, 61)"},
        MetricCase{"UrlLoading", 1, HVXError(std::string(kHVXURLLoadingErrorDomain), -1001),
                   "PXQMTLogRegistrationGetDependentRegistrations(null, 0, 1, 0, 1, null, -1001, null)"},
        MetricCase{"Other", 1, HVXError("com.example.other", 7),
                   "PXQMTLogRegistrationGetDependentRegistrations(null, 0, 1, 0, 1, 7, null, null)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct RetryCase {
  int64_t code;
  uint32_t retries;
  // Left empty, the key is not written to the bag and the built-in limit applies.
  std::optional<int64_t> bagLimit;
  bool reAuthenticate;
};
void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.code << " after " << c.retries << " limit " << (c.bagLimit ? std::to_string(*c.bagLimit) : "default");
}

class GetDependentRegistrationsRetry : public GetDependentRegistrationsTest,
                                       public ::testing::WithParamInterface<RetryCase> {};

TEST_P(GetDependentRegistrationsRetry, ReAuthenticatesForItsCodesUpToTheLimit) {
  const RetryCase& c = GetParam();
  hvx::ValueDictionary bag;
  if (c.bagLimit) bag.set("gdr-max-auth-retries", *c.bagLimit);
  const std::filesystem::path file = HVXServerBag::pathForBagType(0);
  std::filesystem::create_directories(file.parent_path());
  // The bag is written as a real property list in the temporary root and then loaded by force, so
  // the rule reads its limit through the normal bag code. An empty bag is written as well, which
  // tests the default.
  hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(hvx::Value(bag)).bytes);
  ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
  EXPECT_EQ(GDRCenter::shouldReAuthenticateForGDRResultCodeRetries(c.code, c.retries), c.reAuthenticate);
}

std::vector<RetryCase> retryCases() {
  std::vector<RetryCase> cases;
  for (int64_t code : {5000, 5003, 5032, 5033, 5085}) {
    cases.push_back({code, 9, std::nullopt, true});
    cases.push_back({code, 10, std::nullopt, false});
    cases.push_back({code, 2, 3, true});
    cases.push_back({code, 3, 3, false});
    // A limit past 100 would never end the re-authentications: it counts as missing (10).
    cases.push_back({code, 99, 100, true});
    cases.push_back({code, 10, 101, false});
    cases.push_back({code, 10, std::numeric_limits<int64_t>::max(), false});
  }
  for (uint32_t retries : {0u, 9u}) cases.push_back({5001, retries, std::nullopt, false});
  cases.push_back({0, 0, std::nullopt, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, GetDependentRegistrationsRetry, ::testing::ValuesIn(retryCases()));

}  // namespace

namespace {

// The bag value is a general Value rather than a number, so that text and a missing key can be
// tried too.
struct IntervalCase {
  const char* name;
  std::optional<hvx::Value> bagValue;
  double expected;
};

class GetDependentRegistrationsInterval : public GetDependentRegistrationsTest,
                                          public ::testing::WithParamInterface<IntervalCase> {};

// A zero, negative or non-finite wait would make the failed-answer retry spin.
TEST_P(GetDependentRegistrationsInterval, ReadsTheBagWithAOneSecondFloor) {
  const IntervalCase& c = GetParam();
  hvx::ValueDictionary bag;
  if (c.bagValue) bag.set("gdr-auth-retry-interval-seconds", *c.bagValue);
  const std::filesystem::path file = HVXServerBag::pathForBagType(0);
  std::filesystem::create_directories(file.parent_path());
  hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(hvx::Value(bag)).bytes);
  ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
  EXPECT_EQ(HVXGetDependentAuthRetryInterval(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bag, GetDependentRegistrationsInterval,
    ::testing::Values(IntervalCase{"Absent", std::nullopt, 15}, IntervalCase{"Whole", hvx::Value(int64_t{60}), 60},
                      IntervalCase{"Fraction", hvx::Value(2.5), 2.5}, IntervalCase{"Zero", hvx::Value(0.0), 1},
                      IntervalCase{"Negative", hvx::Value(-30.0), 1}, IntervalCase{"BelowOne", hvx::Value(0.2), 1},
                      IntervalCase{"Infinite", hvx::Value(std::numeric_limits<double>::infinity()), 1},
                      IntervalCase{"NotANumber", hvx::Value(std::nan("")), 1},
                      IntervalCase{"Text", hvx::Value(std::string("30")), 15},
                      IntervalCase{"ADay", hvx::Value(int64_t{86400}), 86400},
                      IntervalCase{"PastADay", hvx::Value(86400.5), 15},
                      IntervalCase{"Years", hvx::Value(int64_t{315360000}), 15}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
