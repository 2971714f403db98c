/*
 * Gives session tests a session controller that runs on in-memory accounts and services, with
 * pairing, tunnel and daemon replaced by fakes. SetUp registers each fake with the process-wide
 * Instances registry before it creates the controller, and TearDown empties that registry again.
 * The service catalogue and the account registry are linked by shared service pointers: the
 * service added to the first is the object stored in the account of the second. A test feeds input
 * through invite or the option builders, moves time with the engine, and reads results from the
 * recorded daemon events and log records.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/sessions/controller/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::sessions::testing {

// Services by identifier or push topic (ignoring case).
class SessionsServiceCatalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  // Uses one string as both identifier and push topic, which is why the topic lookup can reuse the
  // identifier lookup. Duplicates are not rejected: adding the same identifier twice stores two
  // services, and lookups return the first.
  std::shared_ptr<::HVXDService> add(const std::string& identifier) {
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(identifier)},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value(identifier)}};
    services_.push_back(hvx::core::HVXDService::initWithServiceDictionary(properties));
    return services_.back();
  }
  // Scans in the order of adding and returns the stored pointer itself, not a copy. Callers may
  // therefore compare the result by address, as accountOnServiceWithType does. No identifier, or
  // an unknown one, gives null.
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> identifier) const override {
    if (!identifier) return nullptr;
    for (const ServicePointer& service : services_) {
      if (service && hvx::asciiEqualIgnoringCase(service->identifier(), *identifier)) return service;
    }
    return nullptr;
  }
  // A name is taken to be an identifier here, since services added above are given no separate
  // name.
  ServicePointer serviceWithName(std::optional<std::string_view> name) const override {
    return serviceWithIdentifier(name);
  }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    return serviceWithIdentifier(topic);
  }
  std::vector<ServicePointer> allServices() const override { return services_; }
  // Stays empty whatever has been added, as does the ad hoc list below; a test that depends on
  // either needs a different fake.
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return services_; }

 private:
  std::vector<ServicePointer> services_;
};

// Accounts by unique ID, by service and URI, and the Local account of each service; a
// destination is the default paired device when it is one of `pairedDestinations`.
class SessionsAccountRegistry final : public hvx::testing::StubAccountController {
 public:
  // Tests may push accounts here directly. Order matters, because each account lookup below
  // returns the first match.
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> stored;
  std::vector<std::string> pairedDestinations;
  // Starts empty, so the default sender token maps to no device until a test adds an entry.
  std::map<hvx::Data, std::string> deviceIDsByToken;

  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : stored) {
      if (account->uniqueIDValue == uniqueID) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string& serviceName,
                                                              const std::string& uri) const override {
    for (const auto& account : stored) {
      // The null test has to come first, since an account may have no service and identifier() is
      // called through the pointer.
      if (!account->serviceValue || !hvx::asciiEqualIgnoringCase(account->serviceValue->identifier(), serviceName))
        continue;
      for (const std::string& candidate : account->urisValue) {
        if (candidate == uri) return account;
      }
    }
    return nullptr;
  }
  // Compares service pointers, not identifiers. A second service built with the same identifier
  // does not match, and a null service matches an account that has none.
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t type) const override {
    for (const auto& account : stored) {
      if (account->serviceValue == service && account->accountTypeValue == type) return account;
    }
    return nullptr;
  }
  std::optional<std::string> deviceIDForPushToken(const hvx::Data& token) const override {
    auto found = deviceIDsByToken.find(token);
    if (found == deviceIDsByToken.end()) return std::nullopt;
    return found->second;
  }
  // Looks at the sender's ID alone; the account and service arguments have no effect on the
  // answer.
  bool isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(const std::string& fromID, const std::string&,
                                                            const std::string&) const override {
    for (const std::string& paired : pairedDestinations) {
      if (paired == fromID) return true;
    }
    return false;
  }
};

// The tunnel controller's connection-data calls, answered when the test says. A socket a
// session opens stays opening: its completion is kept, never called.
using SessionsRecordingTunnel = hvx::tunnel::testing::RecordingUTunController;

inline constexpr const char* kSessionsAccountID = "ACCOUNT-B";
inline constexpr const char* kSessionsTopic = "com.vexlo.qvt";
inline constexpr const char* kSessionsRecipient = "mailto:b@example.com";
inline constexpr const char* kSessionsSender = "mailto:a@example.com";
inline const hvx::Data kSessionsSenderToken{0xA1, 0xA2, 0xA3};

// A controller over fake accounts, services, pairing, tunnel and daemon, with the device facts
// and preferences in a temporary root, on the test engine.
class SessionsFixture : public ::testing::Test {
 protected:
  // The order counts: the facts file is written before the store gets its path, the service exists
  // before the account that points to it, and the controller comes last so that whatever it looks
  // up finds the fakes.
  void SetUp() override {
    prefs_ = platform::PreferenceStore::open(root_.path() / "prefs");
    // On failure this leaves SetUp at once with controller_ still null; the test body is then
    // skipped, but TearDown runs.
    ASSERT_NE(prefs_, nullptr);
    platform::SharedPreferenceStore::install(prefs_);
    writeFacts(true, 2, 0);
    facts_ = std::make_shared<platform::DeviceFactsStore>(factsPath());
    hvx::Instances::installForTesting<platform::DeviceFactsStore>(facts_);
    // Built on the same facts store that was just installed, so both views rest on one file.
    network_ = std::make_shared<PXNetworkSupport>(facts_);
    hvx::Instances::installForTesting<PXNetworkSupport>(network_);
    monitor_ = QLSystemMonitor::create();
    monitor_->setScreenLit(false);
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts_);
    hvx::Instances::installForTesting<::HVXDServiceController>(services_);
    hvx::Instances::installForTesting<::HVXPairingManager>(pairing_);
    hvx::Instances::installForTesting<::HVXUTunController>(tunnel_);
    hvx::Instances::installForTesting<::HVXDaemon>(daemon_);
    service_ = services_->add(kSessionsTopic);
    account_ = addAccount(kSessionsAccountID, service_, {kSessionsRecipient});
    // This state is static and would otherwise carry over from one test to the next, so it is
    // cleared here and again in TearDown.
    HVXDSession::resetFixedDestinationForTesting();
    hvx::resetNotYetAvailableLogForTesting();
    controller_ = HVXDSessionController::create();
    hvx::Instances::installForTesting<::HVXDSessionController>(controller_);
  }
  // The temporary directory still exists while this runs, because members are destroyed after
  // TearDown returns.
  void TearDown() override {
    controller_.reset();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Instances::resetForTesting();
    HVXDSession::resetFixedDestinationForTesting();
  }

  std::filesystem::path factsPath() const { return root_.path() / "device.plist"; }
  // conf/device.plist with Wi-Fi usable or not and the two link qualities.
  void writeFacts(bool wifiUsable, int wifiQuality, int cellularQuality) {
    // Opening truncates the file, so each call replaces all three facts, and the stream's
    // destructor flushes the text on return.
    std::ofstream out(factsPath());
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>isWiFiUsable</key>" << (wifiUsable ? "<true/>" : "<false/>") << "<key>wiFiLinkQuality</key><integer>"
        << wifiQuality << "</integer><key>cellularLinkQuality</key><integer>" << cellularQuality
        << "</integer></dict></plist>\n";
  }
  // The returned account is the same object the registry holds, so later changes to it show up in
  // lookups. An ID already in use is not refused, but the earlier account keeps being found.
  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::string& id, const std::shared_ptr<HVXDService>& service,
                                                        std::vector<std::string> uris, int64_t type = 1) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = service;
    account->urisValue = std::move(uris);
    account->accountTypeValue = type;
    account->enabled = true;
    accounts_->stored.push_back(account);
    return account;
  }
  // Counts records, not occurrences: a record containing the text twice adds 1. An empty text
  // matches every record.
  size_t logged(std::string_view text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : sink_->records()) count += record.text.find(text) != std::string::npos;
    return count;
  }
  // Describes an initiator by default; a test that wants the receiver overwrites
  // HVXSessionIsInitiatorKey in the returned dictionary.
  static hvx::ValueDictionary outgoingOptions(const std::string& uniqueID,
                                              std::vector<std::string> destinations = {"mailto:c@example.com"},
                                              const std::string& accountID = kSessionsAccountID) {
    hvx::Value::Array list;
    for (const std::string& destination : destinations) list.emplace_back(destination);
    return hvx::ValueDictionary{{std::string(HVXSessionAccountIDKey), hvx::Value(accountID)},
                                {std::string(HVXSessionDestinationsKey), hvx::Value(std::move(list))},
                                {std::string(HVXSessionUniqueIDKey), hvx::Value(uniqueID)},
                                {std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{1})},
                                {std::string(HVXSessionIsInitiatorKey), hvx::Value(true)}};
  }
  static hvx::ValueDictionary invitation(const std::string& sessionID) {
    return hvx::ValueDictionary{{std::string(HVXDSessionMessageSessionID), hvx::Value(sessionID)},
                                {std::string(HVXDSessionMessageVersion), hvx::Value(int64_t{1})},
                                {std::string(HVXDSessionMessageTransportType), hvx::Value(int64_t{1})},
                                {std::string(HVXDSessionMessageConnectionCountHint), hvx::Value(int64_t{1})},
                                {std::string(HVXDSessionMessageNeedsToWaitForPreConnectionData), hvx::Value(false)},
                                {std::string(HVXDSessionMessageBlob), hvx::Value(hvx::Data{1, 2, 3})}};
  }
  // The defaults fit together: the topic names the service added in SetUp and the recipient is a
  // URI of account_. Passing nullopt leaves out the token or an ID. The engine is not run here, so
  // anything queued on it waits for the test.
  void invite(const hvx::ValueDictionary& payload, const std::string& topic = kSessionsTopic,
              std::optional<hvx::Data> token = kSessionsSenderToken,
              std::optional<std::string> fromID = std::string(kSessionsSender),
              std::optional<std::string> toID = std::string(kSessionsRecipient)) {
    controller_->processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(payload, topic, token, fromID,
                                                                                           toID, nullptr);
  }
  // Matches the start of the selector, so variants with different trailing arguments all count;
  // full selectors are returned in the order recorded.
  std::vector<std::string> invitationEvents() const {
    std::vector<std::string> out;
    for (const hvx::testing::RecordingDaemon::Event& event : daemon_->events()) {
      if (event.selector.rfind("sessionInvitationReceivedWithPayload", 0) == 0) out.push_back(event.selector);
    }
    return out;
  }

  // Declared first and so destroyed last, after every member that might still refer to it.
  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_;
  std::shared_ptr<platform::PreferenceStore> prefs_;
  // Must stay above scoped_, which is initialised from it. Both exist before SetUp, so messages
  // logged during SetUp are counted by logged() too.
  std::shared_ptr<hvx::RecordingLogSink> sink_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{sink_};
  std::shared_ptr<platform::DeviceFactsStore> facts_;
  std::shared_ptr<PXNetworkSupport> network_;
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<SessionsAccountRegistry> accounts_ = std::make_shared<SessionsAccountRegistry>();
  std::shared_ptr<SessionsServiceCatalogue> services_ = std::make_shared<SessionsServiceCatalogue>();
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<SessionsRecordingTunnel> tunnel_ = std::make_shared<SessionsRecordingTunnel>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<::HVXDService> service_;
  std::shared_ptr<hvx::testing::FakeAccount> account_;
  // Null until the end of SetUp, and the same object that Instances hands out.
  std::shared_ptr<HVXDSessionController> controller_;
};

}  // namespace hvx::sessions::testing
