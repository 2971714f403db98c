#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/foundation/HVXRunningInDaemon.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace regcontroller_test {

// What a test record holds; each field says what make() puts on the record.
struct RecordShape {
  int64_t type = 1;
  std::string serviceType = "Qalmo";
  std::optional<std::string> mainID = "user@example.com";
  std::optional<std::string> profileID = "P:1";
  bool token = false;      // account: the password manager's token; phone: the stored signature
  bool cert = false;       // an authentication certificate under the record's user ID
  bool pushToken = true;
  int64_t status = 0;
  std::optional<std::string> regionID = std::nullopt;
  std::optional<std::string> regionBasePhoneNumber = std::nullopt;
  std::optional<std::vector<std::string>> vettedEmails = std::nullopt;
  std::optional<hvx::Data> migrationSignature = std::nullopt;
  std::optional<std::string> deviceName = std::nullopt;
};

// A controller on the test engine with scripted centers, an in-memory registration store and
// password manager, device facts from conf/device.plist of a temporary root and its own system
// monitor. The controller is made by a test (makeController) once the facts are as it wants.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    writeFacts({});
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(hvx_);
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(id_);
    hvx::Instances::installForTesting<::HVXVexloSMSRegistrationCenter>(sms_);
    hvx::Instances::installForTesting<::HVXVexloHeartbeatCenter>(heartbeat_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(keychain_);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords_);
    installMonitor({});
  }
  // Drops the fixture's hold on the controller before the installed instances go, then clears the
  // daemon override so that a value set by one test cannot reach the next.
  void TearDown() override {
    controller_.reset();
    hvx::Instances::resetForTesting();
    hvx::setRunningInDaemonForTesting(std::nullopt);
  }

  // conf/device.plist with `facts` over the built-in ones, read again (posting what changed).
  void writeFacts(hvx::ValueDictionary facts) {
    // The file is rewritten whole on each call, so facts from an earlier call do not linger; only
    // the device name is filled in when the caller gives none.
    if (!facts.contains("deviceName")) facts.set("deviceName", hvx::Value("Test Device"));
    hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(facts));
    ASSERT_TRUE(xml.bytes);
    std::filesystem::create_directories(root_.path() / "conf");
    hvx::test::writeFile(root_.path() / "conf" / "device.plist", *xml.bytes);
    platform::DeviceFactsStore::shared()->reload();
  }

  // May be called again after makeController: a test that needs a system not yet set up swaps the
  // monitor this way and expects the controller to see the new one.
  void installMonitor(const QLSystemMonitorState& state) {
    monitor_ = QLSystemMonitor::create(state, std::make_shared<platform::SettableProtectionState>());
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
  }

  void makeController() {
    controller_ = hvx::regcontroller::HVXVexloRegistrationController::create({.setupKeys = [this] { ++setupKeys_; }});
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);
    controller_->addListener(listener_);
    // Creation notes its own addListener calls in the journal; clearing them lets a test compare
    // the journal with just the calls it causes.
    journal_.clear();
  }

  // Fills the record and also the fakes behind it: certificates are stored under the record's user
  // ID, account tokens under the profile ID. An account token goes to the password manager only,
  // so a test that wants it on the record sets it there itself.
  Registration make(const RecordShape& shape) {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(shape.type);
    r->setServiceType(shape.serviceType);
    r->setMainID(shape.mainID);
    r->setProfileID(shape.profileID);
    if (shape.pushToken) r->setPushToken(hvx::Data{1, 2, 3, 4});
    r->setRegistrationStatus(shape.status);
    r->setRegionID(shape.regionID);
    r->setRegionBasePhoneNumber(shape.regionBasePhoneNumber);
    r->setVettedEmails(shape.vettedEmails);
    r->setDeviceName(shape.deviceName);
    r->setHvxUserID("U:" + r->guid());
    if (shape.cert) keychain_->certs["U:" + r->guid()] = hvx::Data{9, 9};
    if (shape.token && shape.type == 1 && shape.profileID) passwords_->tokens[*shape.profileID] = "account-token";
    if (shape.token && shape.type == 0) {
      // The keychain fake has a single signature slot, so the phone record made last with a token
      // decides both the signature and the number it belongs to.
      keychain_->signature = "c2lnbmF0dXJl";
      keychain_->signatureMainID = shape.mainID.value_or("+15550100");
    }
    if (shape.migrationSignature) {
      r->setMigrationContext(hvx::ValueDictionary{{"signature", hvx::Value(*shape.migrationSignature)}});
    }
    return r;
  }

  bool logged(std::string_view text) const { return log_->containsText(text); }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-regcontroller"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  // Declared before the centers that are built on it, so it is constructed first and destroyed
  // after them.
  Journal journal_;
  std::shared_ptr<ScriptedHVXCenter> hvx_ = std::make_shared<ScriptedHVXCenter>(journal_);
  std::shared_ptr<ScriptedIDCenter> id_ = std::make_shared<ScriptedIDCenter>(journal_);
  std::shared_ptr<ScriptedSMSCenter> sms_ = std::make_shared<ScriptedSMSCenter>(journal_);
  std::shared_ptr<RecordingHeartbeat> heartbeat_ = std::make_shared<RecordingHeartbeat>(journal_);
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<MemoryPasswords> passwords_ = std::make_shared<MemoryPasswords>();
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<hvx::regcontroller::HVXVexloRegistrationController> controller_;
  int setupKeys_ = 0;
};

}  // namespace regcontroller_test
