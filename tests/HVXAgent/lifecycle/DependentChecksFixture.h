#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/lifecycle/DependentRegistrationChecks.h"
#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace lifecycle_test {

using hvx::Data;

// Takes the characters as raw bytes without a terminator, so an empty text gives empty Data.
inline Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// Holds every request; the test answers them.
class HeldDependentsCenter final : public ::HVXGetDependentRegistrationsCenter {
 public:
  // The request is accepted with true but its completion is only stored, which lets a test look at
  // the account while the check is still in flight.
  bool getDependentRegistrationsCompletionBlock(const Registration& registration, Completion completion) override {
    asked.push_back(registration);
    pending.push_back(std::move(completion));
    return true;
  }
  // Answers the oldest unanswered request.
  void answer(int64_t resultCode, const std::optional<ValueDictionary>& response) {
    // A failed ASSERT returns from this function only, so the calling test goes on. It also keeps
    // front() from being called on an empty vector.
    ASSERT_FALSE(pending.empty());
    // The completion leaves the list before it runs, so one that issues another check can append
    // to pending without disturbing this call.
    Completion completion = std::move(pending.front());
    pending.erase(pending.begin());
    // The asked list keeps answered requests while pending loses them. After two requests and one
    // answer, asked holds 2, pending holds 1 and answered is 1, so the next answer pairs asked[1]
    // with the front completion. Clearing asked after an answer without resetting answered would
    // break that pairing.
    Registration registration = asked[answered++];
    // The success flag follows from the code: 0 passes true, 5000 passes false.
    completion(registration, resultCode, resultCode == 0, response);
  }
  std::vector<Registration> asked;
  std::vector<Completion> pending;
  size_t answered = 0;
};

class CenterWithDependents final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  // Hands out the same held centre on every call, so the requests of several checks gather in one
  // list.
  std::shared_ptr<HVXGetDependentRegistrationsCenter> gdrCenter() const override { return dependents; }
  std::shared_ptr<HeldDependentsCenter> dependents = std::make_shared<HeldDependentsCenter>();
};

// A peer-ID cache with the active sessions a test sets, by "<sender> on <service>".
class PeersWithSessions final : public hvx::test::RecordingPeerIDManager {
 public:
  std::optional<std::vector<std::string>> activeURIsFromURIService(const std::string& fromURI,
                                                                   const std::string& service) override {
    auto found = active.find(fromURI + " on " + service);
    // A sender without an entry gets an empty list rather than nullopt, so the checks see "no
    // sessions" and not a missing answer.
    if (found == active.end()) return std::vector<std::string>{};
    return found->second;
  }
  std::map<std::string, std::vector<std::string>> active;
};


// "<session> <vexlo ID> <alias> <device> <hardware> <service type>" per used-on-a-new-device alert.
class RecordingUsageAlerts final : public ::HVXVexloIDNotificationCenter {
 public:
  // Drops the notification and leaves its completion uncalled, so the alerts list holds usage
  // notifications only.
  void addAvailableNotificationForSession(const std::string&, const std::string&, const std::optional<std::string>&,
                                          const std::string&, const std::optional<std::string>&,
                                          AvailableCompletion) override {}
  void addUsageNotificationForSession(const std::string& session, const std::string& vexloID,
                                      const std::optional<std::string>& alias, const std::string& deviceName,
                                      const std::string& hardwareVersion,
                                      const std::optional<std::string>& serviceType) override {
    // Absent optionals are written as "(none)", which keeps the six parts of the line in their
    // places.
    alerts.push_back(session + " " + vexloID + " " + alias.value_or("(none)") + " " + deviceName + " " +
                     hardwareVersion + " " + serviceType.value_or("(none)"));
  }
  std::vector<std::string> alerts;
};

// One device dictionary of a get-dependent-registrations answer.
struct Device {
  // Tests fill these members with designated initialisers, which must follow the declaration
  // order, so moving a member can stop them compiling.
  std::string name = "Other";
  std::string service = record_test::kMessaging;
  // Differs from the "own-token" of registeredAccount, so a default device is not taken for this
  // device.
  std::optional<std::string> token = std::string("other-token");
  std::vector<std::string> handles = {};
  std::optional<std::string> publicKey = std::nullopt;
  std::optional<std::string> uniqueID = std::nullopt;

  Value value() const {
    ValueDictionary device{{"device-name", Value(name)},
                           {"service", Value(service)},
                           {"hardware-version", Value("Model1,1")}};
    // Without a value the key is left out altogether, while an empty string still gives a present,
    // empty one. The same holds for the public key and the unique ID below.
    if (token) device.set("push-token", Value(bytes(*token)));
    Value::Array identities;
    for (const std::string& handle : handles) identities.emplace_back(ValueDictionary{{"uri", Value(handle)}});
    // Set even when there are no handles, so such a device carries an empty array and not a
    // missing key.
    device.set("identities", Value(identities));
    if (publicKey) {
      device.set("client-data", Value(ValueDictionary{{"public-message-identity-key", Value(bytes(*publicKey))}}));
    }
    if (uniqueID) device.set("private-device-data", Value(ValueDictionary{{"unique-id", Value(*uniqueID)}}));
    return Value(device);
  }
};

// The expiry is in milliseconds since 1970. With nullopt the key is absent, which is how a test
// shows an answer that names no expiry.
inline ValueDictionary answerWith(const std::vector<Device>& devices, std::optional<double> expiryMilliseconds) {
  Value::Array list;
  for (const Device& device : devices) list.push_back(device.value());
  ValueDictionary response{{"registrations", Value(list)}};
  if (expiryMilliseconds) response.set("expiry-epoch-milli-sec", Value(*expiryMilliseconds));
  return response;
}

// The checks over a device centre whose requests the test answers, a recording peer-ID cache,
// send side and alert centre, a real public-key store, and the system monitor's set-up and
// first-unlock states. Re-authentication is recorded among the later operations.
class DependentChecksFixture : public LifecycleFixture {
 public:
  // Seconds on the clock of hvx::Date, not Unix time; an expiry has to be shifted to 1970 before
  // it goes into an answer.
  static constexpr double kNow = 800000000.0;

 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    engine_.setWallClock(kNow);
    // Both pointers are set before parts is handed to the checks. They point at members declared
    // ahead of checks, which are therefore destroyed after it.
    parts.later = &laterOperations;
    parts.requests = &requestOperations;
    checks.setParts(parts);
    // The state in which a check is sent at once; with either value false it is marked pending
    // instead.
    setMonitor(true, true);
    hvx::Instances::installForTesting<::HVXVexloHVXRegistrationCenter>(deviceCenter);
    hvx::Instances::installForTesting<::HVXPeerIDManager>(peers);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sends);
    hvx::Instances::installForTesting<::HVXVexloIDNotificationCenter>(alerts);
    hvx::Instances::installForTesting<::HVXEncryptionController>(hvx::encryption::HVXEncryptionController::create());
    // Kept as a member as well as installed, so a test can read the keys the checks have stored.
    keys_ = hvx::encryption::HVXPublicKeyStorage::create();
    hvx::Instances::installForTesting<::HVXPublicKeyStorage>(keys_);
  }

  void TearDown() override {
    keys_.reset();
    LifecycleFixture::TearDown();
    // Removes the process-wide credential store so that it does not carry over into the next test.
    platform::SharedCredentialStore::install(nullptr);
  }

  // Installs a new monitor instead of changing the old one, so a test can call it again before its
  // next check.
  void setMonitor(bool unlockedSinceBoot, bool setup) {
    QLSystemMonitorState state;
    state.unlockedSinceBoot = unlockedSinceBoot;
    state.setup = setup;
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(state, nullptr));
  }

  void writeBag(const ValueDictionary& bag) {
    const std::filesystem::path file = HVXServerBag::pathForBagType(0);
    std::filesystem::create_directories(file.parent_path());
    // The encoder's result is dereferenced unchecked, so the bag may hold only values that an XML
    // property list can express.
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(bag)).bytes);
    // The shared bag has to be told to load the file just written; otherwise the test could go on
    // with earlier values.
    ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
  }

  // A registered, active Vexlo ID (or phone-number) account on messaging whose record has two
  // URIs, a user ID and this device's push token.
  std::shared_ptr<Account> registeredAccount(int64_t accountType = 1,
                                             const std::string& serviceID = record_test::kMessaging) {
    // The unique ID is "A" on every call, so a test that calls this in a loop empties the
    // registry's list first.
    auto account = add("A", serviceID, accountType, "someone@example.com");
    auto record = HVXVexloRegistration::init();
    // Account type 0 gives registration type 0, and every other account type gives 1.
    record->setRegistrationType(accountType == 0 ? 0 : 1);
    record->setRegistrationStatus(8);
    record->setMainID(std::string("someone@example.com"));
    record->setHvxUserID(std::string("D:1234"));
    record->setPushToken(bytes("own-token"));
    record->setUris(std::vector<std::string>{"mailto:someone@example.com", "tel:+15555550100"});
    account->setRegistration(record);
    // Set by hand because no registration is run here.
    account->registrationFields().flags.isRegistrationActive = true;
    return account;
  }

  // Issues a check and answers it.
  void check(const std::shared_ptr<Account>& account, int64_t resultCode, const std::optional<ValueDictionary>& response) {
    // The account must be one whose check is really sent. If it is dropped or deferred, answer
    // finds nothing to complete and fails, or completes an older request that is still waiting.
    checks.issueDependantCheck(account);
    deviceCenter->dependents->answer(resultCode, response);
  }

  std::shared_ptr<CenterWithDependents> deviceCenter = std::make_shared<CenterWithDependents>();
  std::shared_ptr<PeersWithSessions> peers = std::make_shared<PeersWithSessions>();
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sends = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
  std::shared_ptr<RecordingUsageAlerts> alerts = std::make_shared<RecordingUsageAlerts>();
  RecordingLaterOperations laterOperations{later};
  RecordingRequestOperations requestOperations{later};
  hvx::lifecycle::RegistrationParts parts;
  hvx::lifecycle::DependentRegistrationChecks checks;
  std::shared_ptr<hvx::encryption::HVXPublicKeyStorage> keys_;
};

}  // namespace lifecycle_test
