// The registration controller and the device registration center against a started
// hvx-directoryd and hvx-pushd, on the test engine: the real controller, center, HTTP delivery,
// push connection, key manager and registration store on a temporary root; the account
// authentication and identification centers scripted. A record is driven through registerInfo
// and the center results alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "platform/crypto/Hex.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/VPSConnection.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/telephony/TelephonySimulator.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/DirectoryServerFixture.h"
#include "tests/support/TemporaryDirectory.h"

namespace regcontroller_test {
namespace {

using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;
using Controller = hvx::regcontroller::HVXVexloRegistrationController;
using Calls = std::vector<std::string>;

// Fixture that puts the real center and controller between the directory and push servers and a
// recording listener. A test that needs a push identity calls connect() first, then
// makeController(), and only then hands over a record. Results are read in three places: the
// record itself, listener_, and directory_.requests(), which holds what the directory was asked
// and what it answered.
class ControllerDirectoryTest : public DirectoryServerFixture {
 protected:
  ControllerDirectoryTest() : DirectoryServerFixture("hvx-controller-directory") {}
  void SetUp() override {
    // A fatal assertion inside a called function returns only from that function, so this wrapper
    // is what stops SetUp when the servers did not start.
    ASSERT_NO_FATAL_FAILURE(DirectoryServerFixture::SetUp());
    writeFacts();
    // The scripted centers go in before any test builds the controller, so the controller finds
    // them as the daemon's instances. A test that wants a real one instead must install it before
    // makeController(), as the SMS test does.
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(id_);
    hvx::Instances::installForTesting<::HVXVexloSMSRegistrationCenter>(sms_);
    hvx::Instances::installForTesting<::HVXVexloHeartbeatCenter>(heartbeat_);
    hvx::Instances::installForTesting<QLSystemMonitor>(
        QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>()));
  }
  void TearDown() override {
    // The controller listens to the center, so it is let go first, and both go before the base
    // fixture takes down what they talk to.
    controller_.reset();
    center_.reset();
    DirectoryServerFixture::TearDown();
  }

  void writeFacts() {
    hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(hvx::ValueDictionary{{"deviceName", "Kitchen"}}));
    // The bytes are dereferenced just below, so a failed encoding has to end the function here.
    ASSERT_TRUE(xml.bytes);
    std::filesystem::create_directories(root_.path() / "conf");
    hvx::test::writeFile(root_.path() / "conf" / "device.plist", *xml.bytes);
    // The facts store is shared, so writing the file is not enough: the reload makes it take up
    // the new contents.
    platform::DeviceFactsStore::shared()->reload();
  }

  // The push connection to hvx-pushd: its token, and after the welcome its push identity.
  void connect() { ASSERT_TRUE(connectPush() && pushIdentityArrived()) << "no push identity from hvx-pushd"; }

  // The center and then the controller, each the daemon's instance, the test listening last.
  void makeController() {
    // Controller::create is passed no center, so the center has to be the installed instance
    // before the controller is created.
    center_ = Center::create();
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(center_);
    controller_ = Controller::create({.setupKeys = [] {}});
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);
    controller_->addListener(listener_);
    // Drops whatever the scripted centers noted while the controller was being built, such as
    // "id.addListener". The first test rejects any entry starting with "id." or "sms." and would
    // otherwise trip over the set-up itself.
    journal_.clear();
  }

  // The account record of a login the directory knows: its token and region, nothing else.
  Registration accountRecord(const Account& account) {
    // This method hides the base one of the same name, so the call has to be qualified; without
    // the prefix it would call itself without end.
    Registration r = DirectoryServerFixture::accountRecord(account);
    r->setRegionID("R:US");
    r->setRegionBasePhoneNumber("+15555550100");
    r->setShouldAutoRegisterAllHandles(true);
    return r;
  }

  // Moves virtual time on in half-second steps (each queued send waits a few seconds), letting
  // the servers answer in between, until `done`.
  bool driveUntil(const std::function<bool()>& done) {
    // At most 200 steps of 0.5 make 100 seconds of virtual time, while the servers get up to 0.05
    // per step to answer. The loop stops as soon as the condition holds, so virtual time does not
    // run on further than the test needs.
    for (int step = 0; step < 200 && !done(); ++step) {
      engine_.advance(0.5);
      engine_.runUntil(done, 0.05);
    }
    // After the last step the clock stands still, but an answer may still be on its way, so one
    // longer wait follows. The leading done() skips that wait when the loop has already succeeded.
    return done() || engine_.runUntil(done, kWait);
  }

  size_t received(const std::string& key) const {
    size_t count = 0;
    // Adds one for each request whose key matches. A request without a key compares unequal to
    // every string and is not counted.
    for (const hvx::Value& request : directory_.requests()) count += request.get<std::string>("key") == key;
    return count;
  }
  std::optional<hvx::Value> lastRequest(const std::string& key) const {
    std::optional<hvx::Value> found;
    for (const hvx::Value& request : directory_.requests()) {
      // Each match overwrites the one before, so the latest request with this key remains, or
      // nothing if none was received.
      if (request.get<std::string>("key") == key) found = request;
    }
    return found;
  }

  // The status a credential validation of the record answers (the result code without one).
  std::optional<int64_t> credentialStatus(const Registration& r) {
    // Stays empty if no answer comes within kWait, so comparing the result with 0 also fails on a
    // timeout.
    std::optional<int64_t> status;
    center_->sendValidateCredentialWithDeliveryCompletionBlock(
        r, [&status](const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>&, int64_t code,
                     const std::optional<hvx::ValueDictionary>&) {
          // The cast gives null for a missing message as well as for one of another type. In both
          // cases, and when the response has no status, the delivery's result code is reported
          // instead.
          const auto* check = dynamic_cast<const HVXValidateCredentialsMessage*>(message.get());
          status = check && check->responseStatus() ? *check->responseStatus() : code;
        });
    engine_.runUntil([&] { return status.has_value(); }, kWait);
    return status;
  }

  // A record registered through the controller, as the first test shows it.
  Registration registeredRecord() {
    // Needs connect() and makeController() to have run. Failures come back as null because the
    // ASSERT macros work only in functions returning void; callers check the result with
    // ASSERT_TRUE.
    std::optional<hvx::test::DirectoryServerProcess::Account> account = directory_.addAccount(kLogin, "secret");
    if (!account) return nullptr;
    // Kept so that a test can build a second record for the same login with
    // accountRecord(account_).
    account_ = *account;
    Registration r = accountRecord(*account);
    if (!controller_->registerInfo(r)) return nullptr;
    // Waits for the controller's final event rather than for the directory's request, so the
    // record is fully registered when it is returned.
    if (!driveUntil([&] { return listener_->allSucceeded.size() >= 1; })) return nullptr;
    return r;
  }

  // Members are initialised in the order they are declared: the sink must exist before logScope_
  // takes it.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  // One journal for all the scripted centers, declared ahead of them because each keeps a
  // reference to it.
  Journal journal_;
  std::shared_ptr<ScriptedIDCenter> id_ = std::make_shared<ScriptedIDCenter>(journal_);
  std::shared_ptr<ScriptedSMSCenter> sms_ = std::make_shared<ScriptedSMSCenter>(journal_);
  std::shared_ptr<RecordingHeartbeat> heartbeat_ = std::make_shared<RecordingHeartbeat>(journal_);
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<Center> center_;
  std::shared_ptr<Controller> controller_;
  Account account_;
};

TEST_F(ControllerDirectoryTest, AnAccountRecordGoesFromRegisterInfoToRegisteredThroughTheCenters) {
  connect();
  makeController();
  std::optional<hvx::test::DirectoryServerProcess::Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  Registration r = accountRecord(*account);

  // Acceptance only starts the work. The requests leave as virtual time moves on, which is why
  // driveUntil follows and not a plain wait.
  ASSERT_TRUE(controller_->registerInfo(r));
  ASSERT_TRUE(driveUntil([&] { return listener_->allSucceeded.size() >= 1; }))
      << "requests seen: " << hvx::Value(directory_.requests()).description();
  // Exact counts show that each stage ran once: authentication, then the handles, then the
  // registration, with no retry or repeat.
  EXPECT_EQ(received("id-authenticate-ks-id"), 1u);
  EXPECT_EQ(received("id-get-handles"), 1u);
  EXPECT_EQ(received("id-register"), 1u);
  std::vector<std::string> events = listener_->events;
  // How often "updated" is heard is not part of what is tested. Without those entries the order of
  // the remaining events can be compared exactly.
  std::erase(events, "updated");
  EXPECT_EQ(events, (Calls{"willStart", "succeeded", "allSucceeded 1"}));
  // Records are shared pointers, so this compares identity: the listener must be given the very
  // record passed to registerInfo, not an equal copy.
  EXPECT_EQ(listener_->allSucceeded[0], std::vector<Registration>{r});
  EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusRegistered);
  EXPECT_EQ(r->vettedEmails(), std::vector<std::string>{kLogin});
  EXPECT_EQ(r->ksHandle(), std::string("mailto:") + kLogin);
  // Heartbeat entries may appear in the journal. Entries of the account and SMS centers may not,
  // since this record already carries a token and goes straight to the device registration center.
  for (const std::string& call : journal_.calls) {
    EXPECT_FALSE(call.starts_with("id.") || call.starts_with("sms.")) << call << ": nothing asked of the scripted centers";
  }

  // The directory holds the registration of this push token with the account's user.
  const hvx::Value::Array registrations = directory_.registrations();
  // The size is asserted before element 0 is read.
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].get<std::string>("push-token"), hvx::crypto::hexString(*connection_->pushToken()));
  const std::string dump = registrations[0].description();
  EXPECT_NE(dump.find(account->profileID), std::string::npos);

  // The record's credential checks out.
  EXPECT_EQ(credentialStatus(r), 0);
}

TEST_F(ControllerDirectoryTest, EachReportReachesTheDirectoryAsSent) {
  connect();
  makeController();
  Registration r = registeredRecord();
  ASSERT_TRUE(r);
  const std::string self = std::string("mailto:") + kLogin;
  const hvx::Value::Array spam{hvx::Value(hvx::ValueDictionary{{"message-id", "M-1"}, {"sender", "tel:+15550199"}})};
  // Neither report takes a completion, so the test has to watch the directory's requests and the
  // log to learn that they went out.
  center_->reportSpamWithMessagesSelfURIRegistration(spam, self, r);
  center_->reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
      "tel:+15550199", "M-2", hvx::Value(1700000000.5), self, r);
  ASSERT_TRUE(engine_.runUntil([&] { return received("id-report-unknown") == 1 && received("id-report-spam") == 1; },
                               kWait));
  // The directory records a request before the center has dealt with the answer, so the log line
  // is waited for separately.
  ASSERT_TRUE(engine_.runUntil([&] { return log_->containsText("Sent report Qalmo unknown sender message"); }, kWait));

  std::optional<hvx::Value> spamRequest = lastRequest("id-report-spam");
  std::optional<hvx::Value> unknownRequest = lastRequest("id-report-unknown");
  ASSERT_TRUE(spamRequest && unknownRequest);
  EXPECT_EQ(spamRequest->get<hvx::ValueDictionary>("body"), (hvx::ValueDictionary{{"spam-messages", hvx::Value(spam)}}));
  // The timestamp was given as 1700000000.5 and is expected as the integer 1700000000: the
  // fraction is dropped on the way.
  EXPECT_EQ(unknownRequest->get<hvx::ValueDictionary>("body"),
            (hvx::ValueDictionary{{"message-id", "M-2"}, {"sender-uri", "tel:+15550199"},
                                  {"time-of-message", int64_t{1700000000}}}));
  // The directory stores its answer beside each request, so acceptance can be checked for both
  // reports although the center hands nothing back.
  for (const hvx::Value& request : {*spamRequest, *unknownRequest}) {
    const std::optional<hvx::ValueDictionary> answer = request.get<hvx::ValueDictionary>("answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(hvx::Value(*answer).get<int64_t>("status"), 0) << "signed by the record's registration certificate";
  }
}

TEST_F(ControllerDirectoryTest, HardDeregistrationDropsWhatWasQueuedAndTheDevicesRegistrations) {
  connect();
  makeController();
  Registration r = registeredRecord();
  ASSERT_TRUE(r);
  ASSERT_EQ(directory_.registrations().size(), 1u);
  // The record's own registration has already produced such requests, so the later checks compare
  // with these counts instead of with fixed numbers.
  const size_t authenticationsBefore = received("id-authenticate-ks-id");
  const size_t registersBefore = received("id-register");

  // Queued, never to be sent: an authentication and a registration.
  Registration other = accountRecord(account_);
  // Both calls are accepted but nothing leaves yet, because a queued send waits for virtual time,
  // which is not advanced before the deregistration.
  ASSERT_TRUE(center_->authenticateRegistration(other));
  ASSERT_TRUE(center_->sendRegistration(r));
  // With the controller detached, it cannot react to the center's results by sending something of
  // its own and upsetting the counts.
  center_->removeListener(controller_.get());  // nothing listening
  // A counter rather than a flag, so that a second call of the completion would show.
  int completions = 0;
  center_->sendHardDeregisterCompletionBlock([&completions] { ++completions; });
  ASSERT_TRUE(engine_.runUntil([&] { return completions > 0; }, kWait));
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(directory_.registrations().empty()) << "every registration of the push token is gone";
  EXPECT_TRUE(log_->containsText("Hard deregistration succeeded"));

  // 120 virtual seconds are well past the few seconds a queued send waits, so anything still in
  // the queue would leave now. The condition below is never true, so the engine runs its full 0.5
  // and a stray request has time to arrive.
  engine_.advance(120);
  engine_.runUntil([] { return false; }, 0.5);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(received("id-authenticate-ks-id"), authenticationsBefore);
  // The hard deregistration itself travels as "id-register": with one such request before, there
  // must be exactly two now, and a third would be the queued registration.
  EXPECT_EQ(received("id-register"), registersBefore + 1) << "only the hard deregistration";

  // The delivery still works.
  EXPECT_EQ(credentialStatus(r), 0);
}

TEST_F(ControllerDirectoryTest, WithoutAPushIdentityTheHardDeregistrationIsRefusedAndStillCompletes) {
  const hvx::Data token{0x0a, 0x0b, 0x0c, 0x0d};
  HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->setPushToken(token);
  ASSERT_FALSE(VPSConnection::copyIdentity());
  ASSERT_TRUE(directory_.addDevice({{"push-token", hvx::crypto::hexString(token)}, {"user-id", "D:1"},
                                    {"service", "com.vexlo.torvik"}, {"uris", hvx::Value(hvx::Value::Array{})}}));
  makeController();
  int completions = 0;
  center_->sendHardDeregisterCompletionBlock([&completions] { ++completions; });
  ASSERT_TRUE(engine_.runUntil([&] { return completions > 0; }, kWait));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(received("id-register"), 1u) << "sent, carrying the push token";
  std::optional<hvx::Value> request = lastRequest("id-register");
  ASSERT_TRUE(request);
  const std::optional<hvx::ValueDictionary> answer = request->get<hvx::ValueDictionary>("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(hvx::Value(*answer).get<int64_t>("status"), 5032) << "no push signature";
  EXPECT_TRUE(log_->containsText("Hard deregistration failed with code: 5032"));
  EXPECT_EQ(directory_.registrations().size(), 1u) << "nothing changed";
}


// The identification center with the telephony simulator, whose carrier is the directory's
// carrier endpoint: a phone record goes SMS, the carrier's signature, the identification's
// success, HVX authentication as the phone number, registered.
TEST_F(ControllerDirectoryTest, APhoneRecordIsIdentifiedBySMSThenAuthenticatedAndRegistered) {
  connect();
  // Replaces the facts from SetUp, adding that the device can identify by SMS and has a SIM. It
  // comes before the centers are made, so they start with these facts.
  hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(hvx::ValueDictionary{
      {"deviceName", "Kitchen"}, {"supportsSMSIdentification", true}, {"SIMInserted", true}}));
  ASSERT_TRUE(xml.bytes);
  hvx::test::writeFile(root_.path() / "conf" / "device.plist", *xml.bytes);
  platform::DeviceFactsStore::shared()->reload();
  constexpr const char* kNumber = "+15550109999";
  platform::TelephonySimulator::Options options;
  options.configuration.phoneNumber = kNumber;
  options.configuration.carrierURL = directory_.url("carrier/sms");
  std::shared_ptr<platform::TelephonySimulator> telephony = platform::TelephonySimulator::create(std::move(options));
  hvx::Instances::installForTesting<platform::TelephonyService>(telephony);
  // Takes the place of the scripted SMS center, so sms_ plays no part here. It must be installed
  // before makeController() for the controller to use it.
  auto identification = hvx::authentication::HVXVexloSMSRegistrationCenter::create({.telephony = telephony,
                                                                                    .pushHandler = nullptr});
  hvx::Instances::installForTesting<::HVXVexloSMSRegistrationCenter>(identification);
  makeController();

  // The record starts without a phone number. The simulator alone is told the number, so finding
  // it in the record later proves that it came back through the identification.
  Registration r = HVXVexloRegistration::init();
  r->setRegistrationType(kHVXRegistrationTypePhoneNumber);
  r->setServiceType("Qalmo");
  r->setPushToken(connection_->pushToken());
  ASSERT_TRUE(controller_->registerInfo(r));
  // Waits on the record's own status, as the whole chain from SMS to registration has to finish
  // first.
  ASSERT_TRUE(driveUntil([&] { return r->registrationStatus() == HVXDRegistrationStatusRegistered; }))
      << "requests seen: " << hvx::Value(directory_.requests()).description();
  EXPECT_EQ(telephony->requestCount(), 1u);
  EXPECT_EQ(telephony->lastOutcome(), "replied (normal)");
  EXPECT_TRUE(log_->containsText("Succeeded SMS identification with info"));
  EXPECT_EQ(received("id-authenticate-phone-number"), 1u);
  EXPECT_EQ(received("id-register"), 1u);
  EXPECT_EQ(r->phoneNumber(), kNumber);
  EXPECT_EQ(r->hvxUserID(), std::string("P:") + kNumber);
  // The simulator handled one request, so 0 here means that the count was reset after the success,
  // not that nothing was sent.
  EXPECT_EQ(identification->numberOfSMSSent(), 0u) << "a registered phone record resets the count";
  const hvx::Value::Array registrations = directory_.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_NE(registrations[0].description().find(std::string("tel:") + kNumber), std::string::npos);
}

}  // namespace
}  // namespace regcontroller_test
