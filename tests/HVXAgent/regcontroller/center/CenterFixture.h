#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXAuthenticateMessage.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include <filesystem>

#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/center/TestPushIdentity.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"
#include "tests/support/TemporaryDirectory.h"

namespace center_test {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

// The registration controller's active records, as the test sets them.
class ActiveRecordsController final : public hvx::testing::StubRegistrationController {
 public:
  RegistrationList activeRegistrationsMatchingUserID(const std::string& userID) const override {
    RegistrationList matching;
    for (const Registration& r : active) {
      if (r->mainID() == userID) matching.push_back(r);
    }
    return matching;
  }
  RegistrationList activeRegistrationsOfType(int64_t type) const override {
    RegistrationList matching;
    for (const Registration& r : active) {
      if (r->registrationType() == type) matching.push_back(r);
    }
    return matching;
  }
  std::optional<RegistrationList> activeRegistrations() const override {
    if (active.empty()) return std::nullopt;
    return active;
  }
  RegistrationList activeRegistrationsToRegister() const override {
    RegistrationList registrable;
    for (const Registration& r : active) {
      if (r->canSendRegistration()) registrable.push_back(r);
    }
    return registrable;
  }
  std::vector<Registration> active;
};

// What the center's listener hears, one line per event: "authenticated <guid>",
// "authFailed <error> <guid>", ...
class RecordingCenterListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  void centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter&, const Registration& r) override {
    events.push_back("authenticated " + r->guid());
  }
  void centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration& r, int64_t error,
                                              const hvx::Value&) override {
    events.push_back("authFailed " + std::to_string(error) + " " + r->guid());
  }
  void centerSucceededRegistration(HVXVexloHVXRegistrationCenter&, const Registration& r) override {
    events.push_back("registered " + r->guid());
  }
  void centerFailedRegistrationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration& r, int64_t error,
                                         const hvx::Value&) override {
    events.push_back("registerFailed " + std::to_string(error) + " " + r->guid());
  }
  void centerAllSucceededRegistrations(HVXVexloHVXRegistrationCenter&, const std::vector<Registration>& list) override {
    events.push_back("allRegistered " + std::to_string(list.size()));
  }
  void centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter&, const Registration& r,
                                                    const hvx::Value::Array&) override {
    events.push_back("emails " + r->guid());
  }
  void centerFailedCurrentEmailsRequestErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration& r, int64_t error,
                                                 const hvx::Value&) override {
    events.push_back("emailsFailed " + std::to_string(error) + " " + r->guid());
  }
  std::vector<std::string> events;
};

// A center on the test engine with a recording delivery, the push handler of its port holding a
// token, an in-memory registration store and password manager, a fixed key manager, and a
// controller whose active records the test sets. Made by makeCenter once the test is ready.
class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    PXMessageDelivery::setHTTPMessageDeliveryClass([this] {
      delivery_ = std::make_shared<hvx::delivery::RecordingMessageDelivery>();
      return delivery_;
    });
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain_);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);
    hvx::Instances::installForTesting<PXQMTRegistrationSink>(metrics_);
    pushHandler()->setPushToken(hvx::Data{0xaa, 0xbb, 0xcc});
  }
  void TearDown() override {
    center_.reset();
    delivery_.reset();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    hvx::Instances::resetForTesting();
  }

  // The center; its requests go to the recording delivery, unsigned.
  void makeCenter() {
    center_ = Center::create();
    center_->addListener(listener_);
    engine_.runReady();
  }

  // A center with a push identity to sign its register requests.
  void makeRegisteringCenter() {
    ASSERT_TRUE(storeTestPushIdentity(hvx::Data{0xaa, 0xbb, 0xcc}));
    makeCenter();
  }

  // The register (false) and deregister (true) requests handed to the delivery, in order: the
  // center names each one as it hands it on (a hard deregistration is not one of them).
  std::vector<bool> registerRequestKinds() const {
    std::vector<bool> kinds;
    for (const std::string& line : loggedTexts()) {
      if (line.rfind("Sending registration   (ID: ", 0) == 0) kinds.push_back(false);
      if (line.rfind("Sending deregistration   (ID: ", 0) == 0) kinds.push_back(true);
    }
    return kinds;
  }
  // The messages the delivery was handed that are register requests.
  size_t registrationMessagesSent() const {
    size_t sent = 0;
    for (const auto& message : delivery_->sentMessages()) {
      sent += std::dynamic_pointer_cast<HVXRegistrationMessage>(message) != nullptr ? 1 : 0;
    }
    return sent;
  }

  // conf/device.plist of the root with `facts`, read again.
  void writeFacts(const hvx::ValueDictionary& facts) {
    hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(facts));
    ASSERT_TRUE(xml.bytes);
    std::filesystem::create_directories(root_.path() / "conf");
    hvx::test::writeFile(root_.path() / "conf" / "device.plist", *xml.bytes);
    platform::DeviceFactsStore::shared()->reload();
  }

  static std::shared_ptr<HVXPushHandler> pushHandler() {
    return HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName);
  }

  // An account record with its token (or a phone record with the stored signature).
  Registration account(const std::string& mainID = "user@example.com", const std::string& profileID = "D:100") {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(1);
    r->setServiceType("Qalmo");
    r->setMainID(mainID);
    r->setProfileID(profileID);
    r->setPushToken(hvx::Data{0xaa, 0xbb, 0xcc});
    passwords_->tokens[profileID] = "account-token";
    return r;
  }
  Registration phone(const std::string& serviceType = "Qalmo", const std::string& number = "+15550100") {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(0);
    r->setServiceType(serviceType);
    r->setMainID(number);
    r->setPushToken(hvx::Data{0xaa, 0xbb, 0xcc});
    keychain_->signature = "c2lnbmF0dXJl";
    keychain_->signatureMainID = number;
    return r;
  }
  // A record that can register: a certificate under its user ID and its own handle to register.
  Registration registrable(const std::string& mainID = "user@example.com") {
    Registration r = account(mainID);
    r->setHvxUserID("U:" + r->guid());
    r->setShouldRegisterUsingKSHandle(true);
    keychain_->certs["U:" + r->guid()] = hvx::Data{9, 9};
    return r;
  }

  // The authenticate requests handed to the delivery, in order.
  std::vector<std::shared_ptr<HVXAuthenticateMessage>> authenticateRequests() const {
    std::vector<std::shared_ptr<HVXAuthenticateMessage>> requests;
    if (!delivery_) return requests;
    for (const auto& m : delivery_->sentMessages()) {
      if (auto request = std::dynamic_pointer_cast<HVXAuthenticateMessage>(m)) requests.push_back(request);
    }
    return requests;
  }

  // Queues the record's authentication and lets its request go out (3 s later).
  std::shared_ptr<HVXAuthenticateMessage> authenticateNow(const Registration& r) {
    const size_t before = authenticateRequests().size();
    EXPECT_TRUE(center_->authenticateRegistration(r));
    engine_.advance(Center::kQueueDelay);
    std::vector<std::shared_ptr<HVXAuthenticateMessage>> requests = authenticateRequests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "expected one authenticate request, have " << requests.size() - before;
      return nullptr;
    }
    return requests.back();
  }

  // The server's answer {"status": code, "cert": cert, "user-id": userID}, absent keys left out.
  void answer(const std::shared_ptr<HVXAuthenticateMessage>& request, int64_t code,
              std::optional<hvx::Data> cert = hvx::Data{0x30, 0x82, 0x01},
              std::optional<std::string> userID = std::string("D:100")) {
    hvx::ValueDictionary response{{"status", hvx::Value(code)}};
    if (cert) response.set("cert", hvx::Value(*cert));
    if (userID) response.set("user-id", hvx::Value(*userID));
    ASSERT_TRUE(delivery_->respondToMessage(request, response));
    engine_.runReady();
  }

  bool logged(std::string_view text) const { return log_->containsText(text); }
  // The texts of the structured log's records, in order.
  std::vector<std::string> loggedTexts() const {
    std::vector<std::string> texts;
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.toStructuredLog) texts.push_back(record.text);
    }
    return texts;
  }
  size_t loggedCount(std::string_view text) const {
    size_t count = 0;
    for (const std::string& line : loggedTexts()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-center"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<regcontroller_test::MemoryKeychain> keychain_ = std::make_shared<regcontroller_test::MemoryKeychain>();
  std::shared_ptr<regcontroller_test::MemoryPasswords> passwords_ =
      std::make_shared<regcontroller_test::MemoryPasswords>();
  std::shared_ptr<hvx::testing::StubKeyManager> keys_ = std::make_shared<hvx::testing::StubKeyManager>();
  std::shared_ptr<ActiveRecordsController> controller_ = std::make_shared<ActiveRecordsController>();
  std::shared_ptr<platform::RecordingPXQMTRegistrationSink> metrics_ =
      std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  std::shared_ptr<RecordingCenterListener> listener_ = std::make_shared<RecordingCenterListener>();
  std::shared_ptr<hvx::delivery::RecordingMessageDelivery> delivery_;
  std::shared_ptr<Center> center_;
};

}  // namespace center_test
