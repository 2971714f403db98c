#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "HVXAgent/core/ipc/CallEncoding.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/procfs/ProcessIdentity.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"

namespace clients_test {
namespace {

// Entitlements are looked up by executable path. Tests grant them to the first path when they need
// them and never to the second, so clients of the second are accepted with no entitlements.
constexpr const char* kMessagingApp = "/usr/libexec/test-messages";
constexpr const char* kPlainApp = "/usr/libexec/test-plain";
constexpr const char* kClientAdmissionTorvik = "com.vexlo.torvik";
constexpr const char* kQvt = "com.vexlo.qvt";

using ClientAdmissionTest = ClientRegistryFixture;

// Builds an account that nothing knows of yet: a test has to put it in accounts_ under its
// service, and list its unique ID as enabled if it should count as such. The service object comes
// from the shared controller, so this is called from a test body, after the fixture has been set
// up.
std::shared_ptr<hvx::testing::FakeAccount> account(const std::string& uniqueID, const std::string& service) {
  auto fake = std::make_shared<hvx::testing::FakeAccount>();
  fake->uniqueIDValue = uniqueID;
  fake->serviceValue = HVXDServiceController::sharedInstance()->serviceWithIdentifier(service);
  fake->loginIDValue = uniqueID + "@example.com";
  return fake;
}

// Covers the whole path of an accepted client: the empty reply, the dictionary built from its
// entitlements, its place in the registry, and a request that reaches a handler.
TEST_F(ClientAdmissionTest, SetUpGetsTheEmptyReplyThenItsSetupDictionary) {
  // The two services are granted through different entitlements, to show that either one is enough
  // to put a service in the setup dictionary.
  grant(kMessagingApp, {{std::string(kHVXMessagingEntitlement), strings({kClientAdmissionTorvik})},
                        {std::string(kHVXRegistrationEntitlement), strings({kQvt})}});
  auto enabled = account("A-1", kClientAdmissionTorvik);
  enabled->dependentRegistrationsValue = Value::Array{Value(ValueDictionary{{"device", Value("watch")}})};
  auto disabled = account("A-2", kClientAdmissionTorvik);
  // This account is enabled but belongs to a service the client has no entitlement for, so it must
  // be missing from the enabled accounts although A-1 is there.
  auto elsewhere = account("B-1", "com.vexlo.private.kq");
  accounts_->accountsByService[kClientAdmissionTorvik] = {enabled, disabled};
  accounts_->accountsByService["com.vexlo.private.kq"] = {elsewhere};
  // A-2 is left out, so it appears in serviceInfo but not in enabledAccountsInfo.
  accounts_->enabled = {"A-1", "B-1"};
  device_->identifier = "DEVICE-1";
  pairing_->setPairedDevices({"PAIRED-1"}, "PAIRED-1");

  TestClient& client = connect("messages", identity(4100, 77, kMessagingApp));
  std::optional<ValueDictionary> info = setUpAndWait(client, "com.example.messages");
  ASSERT_TRUE(info);
  ASSERT_FALSE(client.replies.empty());
  ASSERT_TRUE(client.replies.back().message);
  EXPECT_TRUE(client.replies.back().message->body().empty());

  const Value setup(*info);
  const ValueDictionary serviceInfo = setup.get<ValueDictionary>("serviceInfo").value_or(ValueDictionary());
  EXPECT_EQ(serviceInfo.size(), 2u);  // torvik by messaging, qvt by the registration list
  // Both accounts are listed, enabled or not, in the order the account controller holds them.
  EXPECT_EQ(Value(serviceInfo).get<Value::Array>(kClientAdmissionTorvik),
            (Value::Array{Value(enabled->accountSetupInfo()), Value(disabled->accountSetupInfo())}));
  // A service without accounts still has its key, with an empty array. An absent key would give no
  // value and fail the comparison.
  EXPECT_EQ(Value(serviceInfo).get<Value::Array>(kQvt), Value::Array());
  const Value enabledInfo = *setup.find("enabledAccountsInfo");
  EXPECT_EQ(enabledInfo.get<Value::Array>(kClientAdmissionTorvik), (Value::Array{Value("A-1")}));
  EXPECT_FALSE(enabledInfo.find("com.vexlo.private.kq"));
  // Dependent devices are keyed by the account's unique ID, not by its service.
  EXPECT_EQ(setup.find("dependentDevices")->get<Value::Array>("A-1"), enabled->dependentRegistrationsValue);
  EXPECT_EQ(setup.get<std::string>("deviceIdentifier"), "DEVICE-1");
  EXPECT_EQ(setup.get<std::string>("activeDeviceUniqueID"), "PAIRED-1");
  EXPECT_EQ(registry_->listenerCount(), 1u);
  EXPECT_TRUE(registry_->validateListenerForLocalObject(proxyOf(client)));

  // Its requests now reach the daemon's handlers, naming it.
  ASSERT_TRUE(client.connection->send(platform::IpcMessage(*hvx::encodeCall("rollKeys", {}).dictionaryValue())));
  // The request crosses the connection asynchronously, so the engine runs until the handler has
  // been called or the wait ends.
  ASSERT_TRUE(engine_.runUntil([&] { return handlers_->countOf("rollKeysWithMessageContext") == 1; }, kWait));
  // The pid is the one given to identity() above, which shows that the message context names the
  // calling client.
  EXPECT_EQ(handlers_->performed.back().clientPid, 4100);
}

TEST_F(ClientAdmissionTest, ClientWithoutEntitlementsGetsEmptyServiceInfoAndFailsEveryTest) {
  // An account exists for the service, so the empty dictionaries below come from the lack of
  // entitlements and not from a lack of accounts.
  accounts_->accountsByService[kClientAdmissionTorvik] = {account("A-1", kClientAdmissionTorvik)};
  TestClient& client = connect("plain", identity(4101, 1, kPlainApp));
  std::optional<ValueDictionary> info = setUpAndWait(client, "plain");
  ASSERT_TRUE(info);
  const Value setup(*info);
  // The two dictionaries are present but empty, while the device keys that follow are absent
  // altogether.
  EXPECT_EQ(setup.get<ValueDictionary>("serviceInfo"), ValueDictionary());
  EXPECT_EQ(setup.get<ValueDictionary>("enabledAccountsInfo"), ValueDictionary());
  EXPECT_FALSE(setup.find("deviceIdentifier"));
  EXPECT_FALSE(setup.find("activeDeviceUniqueID"));

  // Installed after the set-up, so the text it finds was logged by the check itself.
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  EXPECT_FALSE(registry_->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      proxyOf(client), kHVXMessagingEntitlement, std::string(kClientAdmissionTorvik)));
  EXPECT_TRUE(sink->containsText("############### No entitlements found"));
}

// A set-up without a usable port name gets the same empty reply as an accepted one. The refusal
// shows in what does not follow: no setup event, no listener and no proxy.
TEST_F(ClientAdmissionTest, RefusedSetUpsRegisterNothingAndLaterRequestsAreDropped) {
  struct Case {
    const char* name;
    std::optional<std::string> portName;
  };
  const Case cases[] = {{"missing port name", std::nullopt}, {"empty port name", std::string()}};
  pid_t pid = 4200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pid goes up with each case, 4201 and then 4202, so the two cases are separate processes.
    TestClient& client = connect(c.name, identity(++pid, 5, kPlainApp));
    setUp(client, c.portName);
    ASSERT_TRUE(client.replies.back().message);
    EXPECT_TRUE(client.replies.back().message->body().empty());
    // A request on the unbound connection, then another set-up: once its reply is back the
    // endpoint has handled the request, and any event would have come before the reply.
    ASSERT_TRUE(client.connection->send(platform::IpcMessage(*hvx::encodeCall("rollKeys", {}).dictionaryValue())));
    setUp(client, c.portName);
    EXPECT_EQ(client.countOf("setupCompleteWithInfo:"), 0u);
    EXPECT_EQ(registry_->listenerCount(), 0u);
    EXPECT_FALSE(proxyOf(client));
  }
  EXPECT_TRUE(handlers_->performed.empty());
  // No client was ever registered in this test, so the topics must not have been recomputed even
  // once.
  EXPECT_EQ(daemon_->updateTopicsCount(), 0);
}

// Registers a client that touches every cache checked here, then disconnects it and expects each
// one to be emptied and the sessions, sockets and notification hooks to be cleaned up.
TEST_F(ClientAdmissionTest, ClientThatGoesAwayIsRemovedWithItsCleanUps) {
  grant(kMessagingApp, {{std::string(kHVXMessagingEntitlement), Value(true)}});
  TestClient& client = connect("messages", identity(4300, 9, kMessagingApp));
  // Each key feeds different state: services and commands go to the registry's caches, and the
  // bundle ID to the process monitor and the process table.
  ValueDictionary setupInfo{{"services", strings({kClientAdmissionTorvik})},
                            {"commands", Value(Value::Array{Value(100)})},
                            {"bundleID", Value("com.example.messages")}};
  ASSERT_TRUE(setUpAndWait(client, "com.example.messages", setupInfo));
  EXPECT_EQ(registry_->listenerCachedServices(), std::set<std::string>{kClientAdmissionTorvik});
  EXPECT_EQ(registry_->listenerCachedCommands(), std::set<int64_t>{100});
  EXPECT_EQ(monitor_->interestedBundleIDs(), std::vector<std::string>{"com.example.messages"});
  EXPECT_EQ(processTable_->processesFor({"com.example.messages"}).size(), 1u);
  // Setting up may already have raised these counters, so the disconnection is judged by an
  // increase from here and not by a fixed number.
  const int topicsBefore = daemon_->updateTopicsCount();
  const int commandsBefore = daemon_->updatePushCommandsCount();

  disconnect(client);
  EXPECT_EQ(registry_->listenerCount(), 0u);
  EXPECT_TRUE(registry_->listenerCachedServices().empty());
  EXPECT_TRUE(registry_->listenerCachedCommands().empty());
  EXPECT_GT(daemon_->updateTopicsCount(), topicsBefore);
  EXPECT_GT(daemon_->updatePushCommandsCount(), commandsBefore);
  EXPECT_TRUE(monitor_->interestedBundleIDs().empty());
  EXPECT_TRUE(processTable_->processesFor({"com.example.messages"}).empty());
  EXPECT_TRUE(calls_->has("sessions.cleanupSessionsForClient com.example.messages"));
  EXPECT_TRUE(calls_->has("tunnel.cleanupSocketsForClient com.example.messages"));
  // Fatal, since back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(hooks_->resets.empty());
  EXPECT_EQ(hooks_->resets.back(), std::set<std::string>{kClientAdmissionTorvik});
}

// Both connections carry the same audit token, so pid and start time agree and the registry takes
// them for one process, which may have one client at a time.
TEST_F(ClientAdmissionTest, SameProcessSettingUpAgainReplacesItsEarlierClient) {
  const platform::AuditToken process = identity(4400, 31, kPlainApp);
  TestClient& first = connect("first", process);
  ASSERT_TRUE(setUpAndWait(first, "first"));
  // Taken before the second set-up. Holding the pointer keeps the replaced proxy alive, so that
  // its invalidation can be checked afterwards.
  std::shared_ptr<QLLocalObject> firstProxy = proxyOf(first);

  TestClient& second = connect("second", process);
  ASSERT_TRUE(setUpAndWait(second, "second"));
  EXPECT_EQ(registry_->listenerCount(), 1u);
  EXPECT_FALSE(registry_->validateListenerForLocalObject(firstProxy));
  EXPECT_FALSE(firstProxy->isValid());
  EXPECT_TRUE(registry_->validateListenerForLocalObject(proxyOf(second)));
  EXPECT_FALSE(registry_->listenerWithName(std::string("first")));
  EXPECT_TRUE(registry_->listenerWithName(std::string("second")));

  // The same connection setting up again replaces itself too.
  ASSERT_TRUE(setUpAndWait(second, "second-again"));
  // Still 1: the connection's earlier registration was replaced, not added to.
  EXPECT_EQ(registry_->listenerCount(), 1u);
  EXPECT_TRUE(registry_->listenerWithName(std::string("second-again")));
}

// The pid is the same but the start times are 10 and 11, so these are two processes and the newer
// one must not push out the older.
TEST_F(ClientAdmissionTest, ReusedPidOfAnotherProcessKeepsTheEarlierClient) {
  TestClient& old = connect("old", identity(4500, 10, kPlainApp));
  ASSERT_TRUE(setUpAndWait(old, "old"));
  TestClient& reused = connect("reused", identity(4500, 11, kPlainApp));
  ASSERT_TRUE(setUpAndWait(reused, "reused"));
  EXPECT_EQ(registry_->listenerCount(), 2u);
  EXPECT_TRUE(registry_->validateListenerForLocalObject(proxyOf(old)));
}

// The two bystanders each share one half of the suspended identity: 4600 with start time 21, and
// 4601 with start time 20. Matching on pid or start time alone would remove one of them wrongly.
TEST_F(ClientAdmissionTest, SuspendedProcessLosesItsClientsAndOnlyItsOwn) {
  TestClient& suspended = connect("suspended", identity(4600, 20, kPlainApp));
  ASSERT_TRUE(setUpAndWait(suspended, "suspended"));
  TestClient& samePidLater = connect("same-pid-later", identity(4600, 21, kPlainApp));
  ASSERT_TRUE(setUpAndWait(samePidLater, "same-pid-later"));
  TestClient& otherPid = connect("other-pid", identity(4601, 20, kPlainApp));
  ASSERT_TRUE(setUpAndWait(otherPid, "other-pid"));
  ASSERT_EQ(registry_->listenerCount(), 3u);
  // Fetched while the client is still registered, to see later that suspension invalidates its
  // proxy.
  std::shared_ptr<QLLocalObject> suspendedProxy = proxyOf(suspended);

  registry_->_pidSuspendedStartTime(4600, 20);
  EXPECT_EQ(registry_->listenerCount(), 2u);
  EXPECT_FALSE(registry_->listenerWithName(std::string("suspended")));
  EXPECT_FALSE(suspendedProxy->isValid());
  EXPECT_TRUE(registry_->listenerWithName(std::string("same-pid-later")));
  EXPECT_TRUE(registry_->listenerWithName(std::string("other-pid")));
}

// When just a pid is given, the registry has to find the start time itself. The test uses its own
// pid because that process really exists and its start time can be read.
TEST_F(ClientAdmissionTest, SuspensionByPidAloneReadsTheStartTimeFromProc) {
  const pid_t self = ::getpid();
  const std::optional<uint64_t> started = platform::ProcessIdentity::startTime(self);
  ASSERT_TRUE(started);
  TestClient& current = connect("current", identity(self, *started, kPlainApp));
  ASSERT_TRUE(setUpAndWait(current, "current"));
  // Same pid with a start time one lower, standing for a process that had the pid before. It must
  // survive the suspension.
  TestClient& earlier = connect("earlier", identity(self, *started - 1, kPlainApp));
  ASSERT_TRUE(setUpAndWait(earlier, "earlier"));

  registry_->_pidSuspended(self);
  EXPECT_FALSE(registry_->listenerWithName(std::string("current")));
  EXPECT_TRUE(registry_->listenerWithName(std::string("earlier")));
}

// Naming notification services at set-up triggers one reset and one flush, each for the full set.
// The client has no entitlements, so none are needed for this.
TEST_F(ClientAdmissionTest, NotificationServicesOfANewClientAreResetAndRetried) {
  TestClient& client = connect("consumer", identity(4700, 3, kPlainApp));
  ASSERT_TRUE(setUpAndWait(client, "consumer", {{"notificationServices", strings({kClientAdmissionTorvik, kQvt})}}));
  const std::set<std::string> expected{kClientAdmissionTorvik, kQvt};
  ASSERT_EQ(hooks_->resets.size(), 1u);
  EXPECT_EQ(hooks_->resets[0], expected);
  ASSERT_EQ(hooks_->flushes.size(), 1u);
  EXPECT_EQ(hooks_->flushes[0].services, expected);
  // The same set is expected here, as this is the one client that has named notification services.
  EXPECT_EQ(hooks_->flushes[0].existingServices, expected);
}

// Once the hard reset flag is set it stays set, and from then on known clients fail validation and
// no broadcaster is handed out.
TEST_F(ClientAdmissionTest, HardResetRefusesEveryValidationAndBroadcast) {
  grant(kMessagingApp, {{std::string(kHVXMessagingEntitlement), Value(true)}});
  TestClient& client = connect("messages", identity(4800, 3, kMessagingApp));
  ASSERT_TRUE(setUpAndWait(client, "messages"));
  std::shared_ptr<QLLocalObject> proxy = proxyOf(client);
  // Shows that the client passes before the reset, so the refusals below can be put down to the
  // reset.
  ASSERT_TRUE(registry_->validateListenerForLocalObjectAndCheckEntitlement(proxy, kHVXMessagingEntitlement));

  // The level is lowered to Debug before the sink is read, so that the message about the ignored
  // request is not filtered out.
  hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Debug);
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  registry_->setIsHardReset(true);
  registry_->setIsHardReset(false);  // never cleared
  EXPECT_TRUE(registry_->isHardReset());
  EXPECT_FALSE(registry_->validateListenerForLocalObject(proxy));
  EXPECT_TRUE(sink->containsText("Daemon was hard reset, ignoring incoming request"));
  EXPECT_FALSE(registry_->broadcasterWithMessageContext(nullptr));
  EXPECT_FALSE(registry_->broadcasterForLocalObjectMessageContext(proxy, nullptr));
  EXPECT_FALSE(registry_->broadcasterForTopicMessageContext(std::string(kClientAdmissionTorvik), nullptr));
  EXPECT_FALSE(registry_->registrationBroadcasterForTopicMessageContext(std::string(kClientAdmissionTorvik), nullptr));
  EXPECT_FALSE(registry_->broadcastProxyForTargets({}, nullptr));
}

// The simulated crash reports written under the root, each as its text.
std::vector<std::string> crashReports() {
  // Reports build up over a test and are returned in directory order, which is unspecified, so
  // callers search them all and do not rely on the last one.
  std::vector<std::string> reports;
  const std::filesystem::path directory = platform::RootDirectory::library() / "Logs" / "DiagnosticReports";
  // With an error code the iterator does not throw when the directory cannot be opened. It starts
  // at the end, and the result is an empty list.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::vector<uint8_t> bytes = hvx::test::readFile(entry.path());
    reports.emplace_back(bytes.begin(), bytes.end());
  }
  return reports;
}

// True when a single report holds both the exception text and a backtrace with at least one frame.
// The newline after the text makes the match exact at its end: "handler failed" does not match a
// report of "handler failed twice".
bool someReportNames(const std::vector<std::string>& reports, const std::string& exception) {
  for (const std::string& report : reports) {
    if (report.find("Exception: " + exception + "\n") != std::string::npos &&
        report.find("Backtrace:\n#") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Building the setup dictionary fails after the client has been recorded, so the client stays
// registered and valid. It just gets no setup event, while the failure is logged and written to a
// crash report.
TEST_F(ClientAdmissionTest, SetupDictionaryThatCannotBeBuiltStillRegistersTheClient) {
  grant(kMessagingApp, {{std::string(kHVXMessagingEntitlement), Value(true)}});
  // Makes account lookups throw while the dictionary is being built. The grant is needed too: it
  // gives the client services whose accounts have to be looked up.
  accounts_->failLookups = true;
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  TestClient& client = connect("messages", identity(4950, 3, kMessagingApp));
  setUp(client, std::string("messages"));
  // The event would have come before the reply.
  EXPECT_EQ(client.countOf("setupCompleteWithInfo:"), 0u);
  EXPECT_EQ(registry_->listenerCount(), 1u);
  EXPECT_TRUE(registry_->validateListenerForLocalObject(proxyOf(client)));
  EXPECT_TRUE(sink->containsText("Exception generating setup information for listener: " +
                                 QLTruncatedLoggingStringForString("messages")));
  EXPECT_TRUE(sink->containsText("Backtrace:"));
  EXPECT_TRUE(sink->containsText("granted: YES"));
  EXPECT_TRUE(someReportNames(crashReports(), "account lookup failed"));
  disconnect(client);  // the disconnection observers were installed all the same
  EXPECT_EQ(registry_->listenerCount(), 0u);
}

// A failure part-way through recording a new client leaves it out of every list: the clients
// already registered keep their places, the set-up is still answered as granted without a setup
// dictionary, and the connection can set up again once the fault is gone.
TEST_F(ClientAdmissionTest, ClientThatCannotBeRecordedIsInNoListAndTheOthersKeepTheirPlaces) {
  const char* lists[] = {"listenerLocalObjects", "listenerIDs",          "listeners",
                         "listenerServices",     "listenerCommands",     "listenerCapabilities",
                         "listenerEntitlements", "listenerBundleIDs",    "listenerNotificationServices",
                         "listenerObserverTokens"};
  grant(kMessagingApp, {{std::string(kHVXMessagingEntitlement), Value(true)}});
  TestClient& earlier = connect("earlier", identity(5000, 1, kMessagingApp));
  ASSERT_TRUE(setUpAndWait(earlier, "earlier", {{"services", strings({kQvt})}, {"bundleID", Value("com.example.a")}}));
  pid_t pid = 5000;
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(sink);
    fault_ = [list](std::string_view point) {
      if (point == list) throw std::runtime_error(std::string("no room in ") + list);
    };
    TestClient& client = connect(list, identity(++pid, 1, kMessagingApp));
    setUp(client, std::string(list), {{"services", strings({kClientAdmissionTorvik})}, {"bundleID", Value("com.example.b")}});
    EXPECT_EQ(client.countOf("setupCompleteWithInfo:"), 0u);
    EXPECT_TRUE(sink->containsText("granted: YES"));
    EXPECT_TRUE(sink->containsText(std::string("Exception generating setup information for listener: ") +
                                   QLTruncatedLoggingStringForString(list)));
    EXPECT_TRUE(someReportNames(crashReports(), std::string("no room in ") + list));

    // Only the earlier client is there, whole.
    EXPECT_EQ(registry_->listenerCount(), 1u);
    EXPECT_FALSE(registry_->listenerWithName(std::string(list)));
    EXPECT_EQ(registry_->listenerWithName(std::string("earlier")), registry_->listenerForLocalObject(proxyOf(earlier)));
    EXPECT_EQ(registry_->listenerCachedServices(), std::set<std::string>{kQvt});
    EXPECT_EQ(monitor_->interestedBundleIDs(), std::vector<std::string>{"com.example.a"});
    EXPECT_TRUE(processTable_->processesFor({"com.example.b"}).empty());
    bool entitled = false;
    EXPECT_TRUE(registry_->validateListenerForLocalObjectAndPerformBlock(proxyOf(earlier), [&](size_t index) {
      entitled = registry_->clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(
          index, std::string(kClientAdmissionTorvik), kHVXMessagingEntitlement, false);
    }));
    EXPECT_TRUE(entitled);

    // Its proxies are unbound: a request on the connection is dropped.
    const size_t performed = handlers_->performed.size();
    ASSERT_TRUE(client.connection->send(platform::IpcMessage(*hvx::encodeCall("rollKeys", {}).dictionaryValue())));
    fault_ = nullptr;
    // The same connection sets up again: once its dictionary is back the request was handled.
    ASSERT_TRUE(setUpAndWait(client, std::string(list) + ".again"));
    EXPECT_EQ(handlers_->performed.size(), performed);
    EXPECT_EQ(registry_->listenerCount(), 2u);
    disconnect(client);
  }
}

// An exception in the block is caught by the registry, logged and reported, and turned into a
// false result, so the caller sees it as a refusal. The later calls work only if the lock was
// released on the way out.
TEST_F(ClientAdmissionTest, ValidatedBlockThatThrowsIsRefusedAndTheLockReleased) {
  TestClient& client = connect("plain", identity(4900, 3, kPlainApp));
  ASSERT_TRUE(setUpAndWait(client, "plain"));
  std::shared_ptr<QLLocalObject> proxy = proxyOf(client);
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  EXPECT_FALSE(registry_->validateListenerForLocalObjectAndPerformBlock(
      proxy, [](size_t) { throw std::runtime_error("handler failed"); }));
  EXPECT_TRUE(sink->containsText("Exception performing validated listener block: handler failed"));
  EXPECT_TRUE(sink->containsText("Backtrace:"));
  EXPECT_TRUE(someReportNames(crashReports(), "handler failed"));
  // With no local object there is nothing to validate, and the answer is false without an
  // exception.
  EXPECT_FALSE(registry_->validateListenerForLocalObjectAndPerformBlock(nullptr, [](size_t) {}));
  // Starts at a value that cannot be the index of the sole client, so reading 0 afterwards proves
  // that the block ran.
  size_t seen = 99;
  EXPECT_TRUE(registry_->validateListenerForLocalObjectAndPerformBlock(proxy, [&](size_t index) { seen = index; }));
  EXPECT_EQ(seen, 0u);
}

TEST_F(ClientAdmissionTest, ListenerLookupThatFailsAnswersNoneAndTheLockIsReleased) {
  TestClient& client = connect("plain", identity(4910, 3, kPlainApp));
  ASSERT_TRUE(setUpAndWait(client, "plain"));
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  fault_ = [](std::string_view point) {
    if (point == "listenerWithName") throw std::runtime_error("lookup failed");
  };
  EXPECT_FALSE(registry_->listenerWithName(std::string("plain")));
  EXPECT_TRUE(sink->containsText("Exception looking up listeners: lookup failed"));
  fault_ = nullptr;
  EXPECT_TRUE(registry_->listenerWithName(std::string("plain")));
  EXPECT_TRUE(registry_->validateListenerForLocalObject(proxyOf(client)));
}

}  // namespace
}  // namespace clients_test
