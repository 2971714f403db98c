// The paid identification SMS stay bounded across the daemon: the real identification center,
// the real registration controller and the real account side together. Once the center has
// sent its limit, nothing the account does (a failure of code 3 or 4, re-enabling it, the
// identity key migration, the phone-number repair) nor a restart on the same root frees
// another SMS before 24 h have passed; a successful registration does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/telephony/TelephonySimulator.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "tests/HVXAgent/authentication/SMSCenterFixture.h"
#include "tests/HVXAgent/lifecycle/ActivationFakes.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"

namespace lifecycle_test {
namespace {

using Center = hvx::authentication::HVXVexloSMSRegistrationCenter;
using Controller = hvx::regcontroller::HVXVexloRegistrationController;
using hvx::lifecycle::LifecycleRegistrationSide;

constexpr const char* kConference = "com.vexlo.conference";
constexpr double kDay = 86400;

class SMSCountHoldTest : public LifecycleFixture {
 protected:
  // The built activation, callbacks and record upkeep; the requests only recorded.
  std::shared_ptr<LifecycleRegistrationSide> makeSide() override {
    return LifecycleRegistrationSide::create(std::make_unique<RecordingLaterOperations>(later),
                                             std::make_unique<RecordingDependentCheckOperations>(later), nullptr,
                                             std::make_unique<RecordingRequestOperations>(later));
  }

  void SetUp() override {
    LifecycleFixture::SetUp();
    writeDeviceFacts();
    setDevice(true, std::nullopt);
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(std::make_shared<RecordingIDCenter>(bookkeeping));
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(std::make_shared<RecordingDeviceCenter>(bookkeeping));
    hvx::Instances::installForTesting<::HVXDRegistrationPushManager>(std::make_shared<RecordingPushManager>(bookkeeping));
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(
        std::make_shared<regcontroller_test::MemoryKeychain>());
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(
        std::make_shared<regcontroller_test::MemoryPasswords>());
    hvx::Instances::installForTesting<PXQMTRegistrationSink>(std::make_shared<platform::RecordingPXQMTRegistrationSink>());
    hvx::Instances::installForTesting<QLUserNotificationCenter>(std::make_shared<QLUserNotificationCenter>());
    QLSystemMonitorState state;
    state.unlockedSinceBoot = true;
    state.setup = true;
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(state, nullptr));
    startDaemonParts();
  }

  void TearDown() override {
    controller_.reset();
    center_.reset();
    simulator_.reset();
    LifecycleFixture::TearDown();
  }

  void writeDeviceFacts() {
    std::filesystem::create_directories(root_.path() / "conf");
    std::ofstream(root_.path() / "conf" / "device.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>supportsSMSIdentification</key><true/><key>SIMInserted</key><true/></dict></plist>\n";
    platform::DeviceFactsStore::shared()->reload();
  }

  // What a start of the daemon makes: the telephony, the identification center, then the
  // registration controller listening to it. Both read their state from the root.
  void startDaemonParts() {
    platform::TelephonySimulator::Options options;
    options.configuration.phoneNumber = sms_test::kNumber;
    options.carrier = carrier_;
    simulator_ = platform::TelephonySimulator::create(std::move(options));
    simulator_->setAnswer(platform::TelephonyAnswer::replyWithheld);
    hvx::Instances::installForTesting<platform::TelephonyService>(simulator_);
    std::shared_ptr<HVXPushHandler> push = HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps");
    push->setPushToken(sms_test::kPushToken);
    center_ = Center::create({.telephony = simulator_, .pushHandler = push});
    hvx::Instances::installForTesting<::HVXVexloSMSRegistrationCenter>(center_);
    controller_ = Controller::create({.setupKeys = [] {}});
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);
    engine_.runReady();
  }

  void restartDaemon() {
    side->deactivateRegistration(account_);
    requestsBefore_ += simulator_->requestCount();
    controller_.reset();
    center_.reset();
    simulator_.reset();
    startDaemonParts();
    activate();
  }

  // An enabled phone-number account with its registration switched on.
  void makePhoneAccount() {
    account_ = add("P", record_test::kMessaging, 0, "+15550109999");
    auto record = HVXVexloRegistration::init();
    record->setRegistrationType(0);
    record->setServiceType(account_->serviceType());
    account_->setRegistration(record);
    activate();
  }

  // Switches the account's registration on (again), as enabling it does.
  void activate() {
    if (account_->registrationFields().flags.isRegistrationActive) side->deactivateRegistration(account_);
    side->activateRegistration(account_);
    engine_.runReady();
  }

  // Asks the center to identify the account's record and lets the cycle run until the account
  // has been told that too many SMS went (bounded in virtual time).
  void identifyUntilTheAccountFails() {
    log_->clear();
    center_->sendRegistration(account_->registration());
    engine_.runReady();
    for (int step = 0; step < 60 && !log_->containsText("Too many SMSs, deactivating me"); ++step) engine_.advance(600);
  }

  uint32_t requestsSent() const { return requestsBefore_ + static_cast<uint32_t>(simulator_->requestCount()); }
  std::optional<hvx::Value> storedCount() const { return QLGetDomainValueForKey(kConference, "TotalSMSAttempts"); }

  std::shared_ptr<sms_test::ImmediateCarrier> carrier_ = std::make_shared<sms_test::ImmediateCarrier>();
  std::shared_ptr<platform::TelephonySimulator> simulator_;
  std::shared_ptr<Center> center_;
  std::shared_ptr<Controller> controller_;
  std::shared_ptr<Account> account_;
  uint32_t requestsBefore_ = 0;
};

TEST_F(SMSCountHoldTest, NoAccountTriggerNorARestartFreesAnSMSBeforeADayHasPassed) {
  makePhoneAccount();
  const double started = platform::Clock::now();
  identifyUntilTheAccountFails();
  ASSERT_TRUE(log_->containsText("Already sent max number of SMSs: 5, deactivating service"));
  ASSERT_TRUE(log_->containsText("Too many SMSs, deactivating me"));
  EXPECT_EQ(requestsSent(), 5u);
  EXPECT_EQ(center_->numberOfSMSSent(), 5u) << "the account's handling of code 3 keeps the count";
  EXPECT_EQ(storedCount(), hvx::Value(int64_t{5}));

  struct Trigger {
    const char* name;
    std::function<void()> run;
  };
  const auto fail = [this](int64_t code) {
    activate();
    controller_->_notifyRegistrationFailureErrorInfo(account_->registration(), code, hvx::Value());
    engine_.runReady();
  };
  const Trigger triggers[] = {
      {"re-enabling the account", [&] { activate(); }},
      {"code 3", [&] { fail(3); }},
      {"code 4", [&] { fail(4); }},
      {"identity key migration done",
       [&] {
         activate();  // the migration finishes on an account whose registration is on
         side->recordUpkeep().registerForDeviceCenterNotifications(account_);
         side->recordUpkeep()._keychainMigrationComplete();
         engine_.runReady();
       }},
      {"daemon restart on the same root", [&] { restartDaemon(); }},
      // What the repair pass does to a phone-number account it finds off: enable, then register.
      {"phone-number repair",
       [&] {
         activate();
         side->registerAccount(account_);
         engine_.runReady();
       }},
  };
  for (const Trigger& trigger : triggers) {
    SCOPED_TRACE(trigger.name);
    trigger.run();
    EXPECT_EQ(center_->numberOfSMSSent(), 5u);
    EXPECT_EQ(storedCount(), hvx::Value(int64_t{5}));
    identifyUntilTheAccountFails();
    EXPECT_TRUE(log_->containsText("Already sent max number of SMSs: 5, deactivating service"));
    EXPECT_EQ(requestsSent(), 5u) << "no SMS before the day is over";
  }

  // A day after the first SMS was counted the count starts over and one SMS goes again.
  ASSERT_LT(platform::Clock::now() - started, kDay);
  engine_.advance(kDay - (platform::Clock::now() - started) + 1);
  activate();
  center_->sendRegistration(account_->registration());
  engine_.runReady();
  EXPECT_EQ(requestsSent(), 6u);
}

TEST_F(SMSCountHoldTest, ASuccessfulRegistrationResetsTheCountAtOnce) {
  makePhoneAccount();
  identifyUntilTheAccountFails();
  ASSERT_EQ(center_->numberOfSMSSent(), 5u);
  activate();
  controller_->_notifyRegistrationSuccess(account_->registration());
  EXPECT_EQ(center_->numberOfSMSSent(), 0u);
  EXPECT_EQ(storedCount(), hvx::Value(int64_t{0}));
  center_->sendRegistration(account_->registration());
  engine_.runReady();
  EXPECT_EQ(requestsSent(), 6u);
}

}  // namespace
}  // namespace lifecycle_test
