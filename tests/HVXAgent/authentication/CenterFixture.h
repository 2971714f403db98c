#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/entry/AuthenticationNeighboursAdapter.h"
#include "HVXAgent/registration/api/messages/HVXProfileAuthenticationMessage.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/strings/AsciiCase.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/authentication/CenterFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace authentication_test {

using Center = hvx::authentication::HVXVexloIDRegistrationCenter;

// What a test account record holds.
struct AccountShape {
  // Tests name only the fields they change, as in make({.serviceType = "Pellux"}). Designated
  // initializers must follow the order of declaration, so moving a field can break callers.
  int64_t type = 1;
  std::string serviceType = "Qalmo";
  // Mixed case on purpose of comparison: the record keeps this spelling, while a stored token is
  // filed under the lower-case form.
  std::optional<std::string> email = "Someone@Example.com";
  std::optional<std::string> profileID = "D:1001";
  std::optional<std::string> storedToken = std::nullopt;  // the record's token in the password store
  int64_t status = 3;
};

// The center on the test engine, with a scripted password manager, the recording delivery,
// the real profile requests, in-memory record tokens, a recording metrics sink, a user
// notification centre answering as the test says, and a recording URL opener.
class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The fakes go in before the center is created, so that a lookup made during or after its
    // creation finds them.
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(tokens_);
    hvx::Instances::installForTesting<PXQMTRegistrationSink>(metrics_);
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts_);
    // The opener is found by library and class name and not handed to the center, which is why a
    // test can take it away by unregistering the library.
    hvx::WeakLinkRegistry::shared()->registerClass(std::string(QLURLOpeningService::kLibraryName),
                                                   std::string(QLURLOpeningService::kClassName), opener_);
    center_ = Center::create(
        {.passwords = passwords_, .neighbours = std::make_shared<hvx::entry::AuthenticationNeighboursAdapter>(),
         .messageDelivery = delivery_,
         .emailWatcher = watcher_});
    // Without a center the next line would dereference null, so the setup stops here.
    ASSERT_TRUE(center_);
    center_->addListener(listener_);
  }
  void TearDown() override {
    // Releases the fixture's hold on the center before the instances are reset, so that it does
    // not outlive the services it may look up.
    center_.reset();
    hvx::Instances::resetForTesting();
  }

  // From now on the alerts are answered with `response` (a fresh centre, with no alerts yet).
  void answerAlertsWith(QLUserNotificationResponse response) {
    alerts_ = std::make_shared<QLUserNotificationCenter>(response);
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts_);
  }

  Registration make(const AccountShape& shape) {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(shape.type);
    r->setServiceType(shape.serviceType);
    r->setEmail(shape.email);
    r->setProfileID(shape.profileID);
    r->setPushToken(hvx::Data{1, 2, 3, 4});
    r->setRegistrationStatus(shape.status);
    if (shape.storedToken) {
      tokens_->tokens[{shape.serviceType, hvx::asciiLowercase(shape.email.value_or(""))}] = {shape.profileID,
                                                                                           *shape.storedToken};
    }
    return r;
  }

  // The profile authenticate requests sent so far.
  std::vector<std::shared_ptr<HVXProfileAuthenticationMessage>> authenticateRequests() const {
    std::vector<std::shared_ptr<HVXProfileAuthenticationMessage>> found;
    for (const auto& message : delivery_->sentMessages()) {
      // Other messages may have been sent as well, so requests are picked by type. The sending
      // order is kept, which makes the last element the latest request.
      if (auto request = std::dynamic_pointer_cast<HVXProfileAuthenticationMessage>(message)) found.push_back(request);
    }
    return found;
  }

  // Answers the last authenticate request with `resultCode` and a response carrying the
  // profile ID, token and own handle given, then runs the completion.
  void answerAuthenticate(int64_t resultCode, std::optional<std::string> profileID = "D:2002",
                          std::optional<std::string> token = "0a0b0c0d", std::optional<std::string> selfHandle =
                              "mailto:someone@example.com",
                          std::optional<hvx::ValueDictionary> alert = std::nullopt) {
    auto requests = authenticateRequests();
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // and may report further failures.
    ASSERT_FALSE(requests.empty());
    hvx::ValueDictionary response;
    // The result code is given twice: as the status inside the response, and as the delivery's own
    // result when the message is answered below.
    response.set("status", hvx::Value(resultCode));
    // Passing nullopt leaves the key out of the response altogether, which is not the same as
    // sending an empty text. The same holds for the fields below.
    if (profileID) response.set("profile-id", hvx::Value(*profileID));
    if (token) response.set("auth-token", hvx::Value(*token));
    if (selfHandle) response.set("self-handle", hvx::Value(hvx::ValueDictionary{{"uri", hvx::Value(*selfHandle)}}));
    if (alert) response.set("alert", hvx::Value(*alert));
    ASSERT_TRUE(delivery_->respondToMessage(requests.back(), response, resultCode));
    // Runs what the answer put on the queue, so the center has handled it by the time the helper
    // returns.
    engine_.runReady();
  }

  std::optional<std::string> tokenOf(const Registration& r) {
    // Unwraps the token into a plain optional string, so a test can compare it with a text, or
    // with nullopt when the record has none.
    std::optional<hvx::SensitiveString> token = r->authenticationToken();
    return token ? std::optional<std::string>(token->value()) : std::nullopt;
  }

  // The connection type the metrics report on this host's network facts.
  static std::string connectionType() {
    // Depends on the machine running the tests, so an expected value is built from it and not
    // written out. No network object counts as no Wi-Fi and gives "1".
    std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
    return network && network->wiFiActiveAndReachable() ? "2" : "1";
  }

  // The ProfileAuthenticate metrics submitted, as their descriptions.
  std::vector<std::string> metrics() const {
    std::vector<std::string> found;
    for (const PXQMTRegistrationSubmission& s : metrics_->submitted()) found.push_back(s.description());
    return found;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-authentication"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Must stay below log_, which it is built from.
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<ScriptedPasswordManager> passwords_ = std::make_shared<ScriptedPasswordManager>();
  std::shared_ptr<MemoryTokens> tokens_ = std::make_shared<MemoryTokens>();
  std::shared_ptr<hvx::delivery::RecordingMessageDelivery> delivery_ =
      std::make_shared<hvx::delivery::RecordingMessageDelivery>();
  std::shared_ptr<platform::RecordingPXQMTRegistrationSink> metrics_ =
      std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  // The notification centre class itself and not a fake: the user's response is set on it by the
  // test, and the alerts are read back from it.
  std::shared_ptr<QLUserNotificationCenter> alerts_ = std::make_shared<QLUserNotificationCenter>();
  std::shared_ptr<RecordingURLOpener> opener_ = std::make_shared<RecordingURLOpener>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<RecordingEmailWatcher> watcher_ = std::make_shared<RecordingEmailWatcher>();
  // Empty until SetUp has installed the services, and released in TearDown ahead of the members
  // above.
  std::shared_ptr<Center> center_;
};

}  // namespace authentication_test
