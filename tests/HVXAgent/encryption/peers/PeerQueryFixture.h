#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"

namespace hvx::peers_test {

// SetUp() writes a definition for each of these services, and the property set there gives the
// service its behaviour.
inline constexpr const char* kAdHoc = "com.vexlo.adhoc";          // ad-hoc type 2: queried with a sub-service
inline constexpr const char* kAdHocFive = "com.vexlo.adhoc5";     // ad-hoc type 5: no sub-service
inline constexpr const char* kHTTPOnly = "com.vexlo.http-only";   // forces HTTP queries

// The traffic monitor as the queue sees it: every query within budget until the test spends it.
class BudgetMonitor final : public ::HVXTrafficMonitor {
 public:
  // The query is noted even when it is refused, so `notes` lists every attempt as "service
  // requestor", whatever withinBudget says.
  bool noteQueryForServiceRequestor(const std::string& service, const std::string& requestor) override {
    notes.push_back(service + " " + requestor);
    return withinBudget;
  }
  // The other checks let everything pass, so noteQueryForServiceRequestor() is the only one here
  // that can refuse.
  bool noteQueryRequestForServiceRequestor(const std::string&, const std::string&) override { return true; }
  bool noteOutgoingMessageForServiceServiceTypeRequestor(const std::string&, uint32_t, const std::string&) override {
    return true;
  }
  bool noteOutgoingFallbackMessageForServiceServiceTypeRequestor(const std::string&, uint32_t,
                                                                  const std::string&) override {
    return true;
  }
  bool noteOutgoingServerMessageForServiceServiceTypeRequestor(const std::string&, uint32_t,
                                                                const std::string&) override {
    return true;
  }
  void noteIncomingMessageForService(const std::string&) override {}
  void noteIncomingLocalMessageForService(const std::string&) override {}
  void logState() override {}

  bool withinBudget = true;
  std::vector<std::string> notes;
};

// The registry's answer to "the sender's current certificate".
class CertificateAccounts final : public hvx::testing::StubAccountController {
 public:
  // Gives the same certificate for every service and URI, and none until the test sets `current`.
  // A test can make it differ from certificate(), the identity that start() passes by default.
  std::optional<Data> deviceCertificateForServiceUri(const std::string&, const std::string&) const override {
    return current;
  }
  std::optional<Data> current;
};

// The query queue of a manager whose ID queries go to a recording delivery, on the test engine:
// a service catalogue of conf/services, the device facts of conf/device.plist, a traffic
// monitor and registry of the test's, and recorded metrics. Every callback a test hands in is
// counted under its name.
class PeerQueryFixture : public PeerCacheFixture {
 protected:
  // The base runs first because the steps below use what it provides, among it the manager whose
  // hook is cleared.
  void SetUp() override {
    PeerCacheFixture::SetUp();
    hvx::testing::writeServiceDefinition(root_.path(), kMessaging, {});
    hvx::testing::writeServiceDefinition(root_.path(), kAdHoc,
                                         {{std::string(HVXServicePropertyAdHocServiceType), Value(int64_t{2})}});
    hvx::testing::writeServiceDefinition(root_.path(), kAdHocFive,
                                         {{std::string(HVXServicePropertyAdHocServiceType), Value(int64_t{5})}});
    hvx::testing::writeServiceDefinition(root_.path(), kHTTPOnly,
                                         {{std::string(HVXServicePropertyForceHTTPQueries), Value(true)}});
    // Created once the four definitions are on disk, so it can find them however early it reads
    // them.
    Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
    Instances::installForTesting<::HVXTrafficMonitor>(monitor_);
    Instances::installForTesting<::HVXDAccountController>(accounts_);
    Instances::installForTesting<PXQMTRegistrationSink>(metrics_);
    // Writes a file without facts of its own, so each test begins with the built-in ones.
    setDeviceFacts({});
    // The hook is cleared on the base fixture's manager, which the next line replaces. The new one
    // gets delivery_ as its plain and queries_ as its dual-mode delivery; since queries prefer the
    // latter, they are recorded in queries_.
    manager_->setQueryStartHookForTesting(nullptr);
    manager_ = Manager::initWithMessageDeliveryDualMessageDelivery(delivery_, queries_);
  }

  static Data certificate() { return bytes("certificate-1"); }

  // Starts a request whose callback is counted under `name`.
  bool start(const std::vector<std::string>& uris, const std::string& name, const std::string& from = kMe,
             const std::string& service = kMessaging, bool forSending = false, bool forRefresh = false,
             std::optional<Value> identity = std::nullopt) {
    // Without an explicit identity the request carries certificate(). The result is the manager's
    // own, so a test can tell a started request from a refused one.
    return manager_->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, identity.value_or(Value(certificate())), from, service, forSending, forRefresh, recorder(name));
  }

  // What one call of a completion callback passed on, apart from the sender.
  struct Answer {
    Value results;
    std::string service;
    bool success = false;
    std::optional<Value> errors;
    bool entirelyOffline = false;
  };
  Manager::PeerQueryCompletion recorder(const std::string& name) {
    // Every call is appended rather than overwriting the last, so a request answered twice shows
    // up as two entries. The callback refers to the fixture and must not run after it is gone.
    return [this, name](const std::string&, const Value& results, const std::string& service, bool success,
                        const std::optional<Value>& errors, bool offline) {
      answers_[name].push_back(Answer{results, service, success, errors, offline});
    };
  }
  // The one answer `name` got; fails the test when it got none or more.
  const Answer& answerOf(const std::string& name) {
    // Gives a valid reference to return when no answer came. A fatal assertion is not possible in
    // a function that returns a value, so the check below only records the failure and the test
    // goes on.
    static const Answer kNone;
    // Indexing creates an empty list for a name not seen before, so an unanswered request counts
    // as 0 answers. This is also why this method and answerCount() are not const.
    const std::vector<Answer>& got = answers_[name];
    EXPECT_EQ(got.size(), 1u) << name << " must be answered exactly once";
    return got.empty() ? kNone : got.front();
  }
  size_t answerCount(const std::string& name) { return answers_[name].size(); }

  // The ID queries handed to the delivery, in order (a retry appears again).
  std::vector<std::shared_ptr<HVXIDQueryMessage>> sent() const {
    std::vector<std::shared_ptr<HVXIDQueryMessage>> messages;
    for (const auto& message : queries_->sentMessages()) {
      // A message of another type becomes a null entry instead of being skipped, so positions
      // match those in the delivery.
      messages.push_back(std::dynamic_pointer_cast<HVXIDQueryMessage>(message));
    }
    return messages;
  }
  std::shared_ptr<HVXIDQueryMessage> lastSent() const {
    std::vector<std::shared_ptr<HVXIDQueryMessage>> messages = sent();
    return messages.empty() ? nullptr : messages.back();
  }

  // Answers the query with `status` and "results" built of the devices per URI.
  void answer(const std::shared_ptr<HVXIDQueryMessage>& message,
              const std::map<std::string, std::vector<DeviceRecord>>& devices, int64_t status = 0) {
    ValueDictionary results;
    for (const auto& [uri, records] : devices) {
      // answerFor() builds a dictionary keyed by the URI; the entry is taken out and put into the
      // shared `results`, so an answer for two URIs holds two entries side by side.
      Value one = answerFor(uri, records);
      results.set(uri, *one.find(uri));
    }
    ASSERT_TRUE(queries_->respondToMessage(
        message, ValueDictionary{{"status", Value(status)}, {"results", Value(std::move(results))}}));
    // Runs the work the response made ready, so a test can check answers_ or a further message
    // right after the call.
    engine_.runReady();
  }
  void answerStatus(const std::shared_ptr<HVXIDQueryMessage>& message, int64_t status) {
    // The response holds a status and no "results" key at all, unlike that of answer() with no
    // devices, which carries an empty dictionary.
    ASSERT_TRUE(queries_->respondToMessage(message, ValueDictionary{{"status", Value(status)}}));
    engine_.runReady();
  }
  void fail(const std::shared_ptr<HVXIDQueryMessage>& message, HVXURLLoadingErrorCode code) {
    // Ends the message with a loading error in place of a response, so the manager sees no status.
    ASSERT_TRUE(queries_->failMessage(message, hvx::urlLoadingError(code, "scripted")));
    engine_.runReady();
  }

  // conf/device.plist with `facts` over the built-in ones, read again by the process's store.
  void setDeviceFacts(const ValueDictionary& facts) {
    const std::filesystem::path file = root_.path() / "conf" / "device.plist";
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, *XmlPlistWriter::encode(Value(facts)).bytes);
    // Makes sure the store reads this very file; otherwise the reload could succeed on another one
    // and the facts would have no effect.
    ASSERT_EQ(platform::DeviceFactsStore::defaultPath(), file);
    // The store is shared by the whole process and keeps the facts it loaded before until it is
    // told to reload.
    ASSERT_TRUE(platform::DeviceFactsStore::shared()->reload().loaded);
  }
  void setRegistrationDebugDefault(const std::string& key, std::optional<Value> value) {
    std::shared_ptr<platform::PreferenceStore> store = platform::SharedPreferenceStore::get();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setValueForKey("com.vexlo.registration", key, value));
  }
  size_t logLinesContaining(std::string_view text) const {
    size_t count = 0;
    // Counts log records, not occurrences: a record that holds the text twice adds 1.
    for (const auto& record : log_->records()) count += record.text.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // These exist before SetUp() runs, which hands them to the manager and the instance registry.
  // The fixture keeps its own references so that tests can script and inspect them.
  std::shared_ptr<delivery::RecordingMessageDelivery> queries_ = std::make_shared<delivery::RecordingMessageDelivery>();
  std::shared_ptr<BudgetMonitor> monitor_ = std::make_shared<BudgetMonitor>();
  std::shared_ptr<CertificateAccounts> accounts_ = std::make_shared<CertificateAccounts>();
  std::shared_ptr<platform::RecordingPXQMTRegistrationSink> metrics_ =
      std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  std::map<std::string, std::vector<Answer>> answers_;
};

}  // namespace hvx::peers_test
