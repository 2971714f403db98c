#pragma once

#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/Base64Data.h"
#include "platform/telephony/TelephonyNames.h"
#include "platform/telephony/TelephonySimulator.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "tests/support/TemporaryDirectory.h"

namespace sms_test {

using Center = hvx::authentication::HVXVexloSMSRegistrationCenter;
using Registration = std::shared_ptr<HVXVexloRegistration>;

// The carrier as the simulator asks it, answering on the next turn: the signature is the bytes
// of "signed:<number>" (or none when told to fail).
class ImmediateCarrier final : public platform::CarrierSigner {
 public:
  // The push token is ignored, so the signature depends on the number alone and tokenFor() can
  // work it out beforehand.
  void sign(const std::string& phoneNumber, const hvx::Data&, Completion completion) override {
    ++asked;
    std::optional<hvx::Data> signature;
    if (!fail) {
      const std::string text = "signed:" + phoneNumber;
      signature = hvx::Data(text.begin(), text.end());
    }
    // A delay of 0 still goes through the engine's queue, so the completion runs after sign() has
    // returned and a test can see the center before the answer. The lambda is mutable because it
    // calls a completion it owns. The error text is passed on success too; a missing signature is
    // what marks the failure.
    ql_dispatch_after([completion = std::move(completion), signature]() mutable { completion({signature, "told to fail"}); },
                      0);
  }
  bool fail = false;
  int asked = 0;
};

// What the listener heard, one line per event: "success <number> <token>", "failure <error>",
// "new-identification"; the records beside.
class RecordingSMSListener final : public HVXVexloSMSRegistrationCenterListener {
 public:
  // Events and records are added together, so the same index in both lists belongs to one event,
  // as long as no "new-identification" came in between: that one adds an event without a record.
  void centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter&, const Registration& registration,
                                                     const std::string& phoneNumber,
                                                     const hvx::SensitiveString& token) override {
    // The token arrives wrapped as sensitive text; value() takes out the plain text so that tests
    // can compare it.
    events.push_back("success " + phoneNumber + " " + token.value());
    records.push_back(registration);
  }
  void centerFailedIdentificationError(HVXVexloSMSRegistrationCenter&, const Registration& registration,
                                       int64_t error) override {
    events.push_back("failure " + std::to_string(error));
    records.push_back(registration);
  }
  void centerNeedsNewIdentification(HVXVexloSMSRegistrationCenter&) override { events.push_back("new-identification"); }
  std::vector<std::string> events;
  std::vector<Registration> records;
};

// The device the center runs on (conf/device.plist).
struct DeviceShape {
  bool smsIdentification = true;
  bool registrationControl = false;
  bool airplaneMode = false;
  bool internalInstall = false;
  // Left out of the file when unset, so a device without a known number differs from one with an
  // empty number.
  std::optional<std::string> telephoneNumber;
};

inline const hvx::Data kPushToken{0x0a, 0x0b, 0x0c, 0x0d};
inline constexpr const char* kNumber = "+15550109999";

// The center on the test engine over a telephony simulator with an immediate carrier, a push
// token, a recording listener, a user notification centre answering as the test says and a
// recording metrics sink, in a temporary root whose device facts the test chooses (start()).
class SMSCenterTest : public ::testing::Test {
 protected:
  // The center goes first, while the simulator and the installed instances it was given still
  // exist. The listener, alerts, log and root are kept, so a test that starts a second round
  // replaces what it needs empty.
  void TearDown() override {
    center_.reset();
    simulator_.reset();
    hvx::Instances::resetForTesting();
  }

  // Opening the stream empties an old file, so a second start() in the same test fully replaces
  // the device facts. Preferences and other files under the root are left as they are.
  void writeDevice(const DeviceShape& shape) {
    std::filesystem::create_directories(root_.path() / "conf");
    std::ofstream file(root_.path() / "conf" / "device.plist");
    auto flag = [&](const char* key, bool value) {
      file << "<key>" << key << "</key>" << (value ? "<true/>" : "<false/>") << "\n";
    };
    file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
    flag("supportsSMSIdentification", shape.smsIdentification);
    flag("supportsRegistrationControl", shape.registrationControl);
    flag("isAirplaneModeEnabled", shape.airplaneMode);
    flag("isInternalInstall", shape.internalInstall);
    // No field controls this one: every device in these tests has a SIM.
    flag("SIMInserted", true);
    if (shape.telephoneNumber) file << "<key>telephoneNumber</key><string>" << *shape.telephoneNumber << "</string>\n";
    file << "</dict></plist>\n";
  }

  // Takes a plain function pointer, so the lambda given must not capture anything. Starting from
  // the defaults keeps a test to the one fact it is about.
  static DeviceShape device(void (*change)(DeviceShape&)) {
    DeviceShape shape;
    change(shape);
    return shape;
  }

  void start(DeviceShape shape = {}, platform::TelephonyConfiguration configuration = {}) {
    ASSERT_TRUE(root_.ready());
    writeDevice(shape);
    hvx::Instances::installForTesting<PXQMTRegistrationSink>(metrics_);
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts_);
    configuration.phoneNumber = configuration.phoneNumber.value_or(kNumber);
    platform::TelephonySimulator::Options options;
    options.configuration = configuration;
    options.carrier = carrier_;
    simulator_ = platform::TelephonySimulator::create(std::move(options));
    hvx::Instances::installForTesting<platform::TelephonyService>(simulator_);
    push_ = HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps");
    push_->setPushToken(kPushToken);
    center_ = Center::create({.telephony = simulator_, .pushHandler = push_});
    center_->addListener(listener_);
    log_->clear();
  }

  // Makes a new record on each call, already Authenticating as the center expects of one it is to
  // identify. Two calls give two different pending records even for the same service.
  Registration phoneRecord(const std::string& service = "Qalmo") {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(kHVXRegistrationTypePhoneNumber);
    r->setServiceType(service);
    r->setRegistrationStatus(HVXDRegistrationStatusAuthenticating);
    return r;
  }

  // The numbers K of the "K. Setting SMS status to: ..." lines logged since the last call.
  std::vector<int> transitions() {
    // For "10. Setting SMS status to: ..." the marker is found at the dot, begin moves back over
    // "0" and "1", and stoi reads 10. A line with the marker but no digits before it is skipped.
    std::vector<int> found;
    static const std::string marker = ". Setting SMS status to: ";
    for (const hvx::LogRecord& record : log_->records()) {
      const size_t at = record.text.find(marker);
      if (at == std::string::npos) continue;
      size_t begin = at;
      while (begin > 0 && std::isdigit(static_cast<unsigned char>(record.text[begin - 1]))) --begin;
      if (begin < at) found.push_back(std::stoi(record.text.substr(begin, at - begin)));
    }
    // This empties the whole log, not only the lines read. Check logged() for earlier lines before
    // calling this, or the lines are gone.
    log_->clear();
    return found;
  }

  bool logged(const std::string& text) const { return log_->containsText(text); }

  // Must build the same bytes as ImmediateCarrier::sign(); if one changes, the other has to
  // follow.
  static std::string tokenFor(const std::string& number) {
    const std::string text = "signed:" + number;
    return PXStringFromBaseData(hvx::Data(text.begin(), text.end()));
  }

  // Declared first and so destroyed last: members are destroyed in reverse order, and the center,
  // simulator and log scope below may still need the engine as they go.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-sms"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Stands after log_ because members are initialized in order of declaration and the scope is
  // given that sink.
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<platform::RecordingPXQMTRegistrationSink> metrics_ =
      std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  std::shared_ptr<QLUserNotificationCenter> alerts_ = std::make_shared<QLUserNotificationCenter>();
  std::shared_ptr<ImmediateCarrier> carrier_ = std::make_shared<ImmediateCarrier>();
  std::shared_ptr<RecordingSMSListener> listener_ = std::make_shared<RecordingSMSListener>();
  // Null until start() has run, like the push handler and the center below.
  std::shared_ptr<platform::TelephonySimulator> simulator_;
  std::shared_ptr<HVXPushHandler> push_;
  std::shared_ptr<Center> center_;
};

}  // namespace sms_test
