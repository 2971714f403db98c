/*
 * Checks how the client registry's view of its clients changes after set-up: new services,
 * commands and capabilities, added notification services, a repeated set-up, and removal. Each
 * test registers in-process clients with chosen entitlements, calls the registry with a client's
 * message context, and compares what the neighbours noted: topic and command updates at the
 * daemon, resets and flushes at the hooks, clean-up calls, and calls to the message pipeline.
 * Those records add up over a test, so most tests clear them or take a count before the step under
 * test and look at the difference. The registry's cached unions cover all registered clients, so a
 * test that expects one client's values alone has to disconnect the others first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "platform/foundation/HVXEntitlements.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"
#include "tests/HVXAgent/core/fakes/QuietMessagePipeline.h"

namespace clients_test {
namespace {

constexpr const char* kClientUpdatesTorvik = "com.vexlo.torvik";
constexpr const char* kClientUpdatesQvt = "com.vexlo.qvt";
constexpr const char* kCalling = "com.vexlo.private.kq";

class ClientUpdatesTest : public ClientRegistryFixture {
 protected:
  // Connects a client under a path and process ID of its own, with its entitlements granted first,
  // and waits for its set-up. The reference stays good when more clients are added, since the list
  // holds pointers to them.
  TestClient& registered(const std::string& name, ValueDictionary entitlements, ValueDictionary setupInfo = {}) {
    const std::string executable = "/usr/libexec/updates-" + name;
    grant(executable, std::move(entitlements));
    TestClient& client = connect(name, identity(++nextPid_, 1, executable));
    EXPECT_TRUE(setUpAndWait(client, name, std::move(setupInfo))) << name;
    return client;
  }

  void setServices(TestClient& client, Value services, Value commands = Value(Value::Array()), uint32_t caps = 0) {
    // Replaces the client's services, commands and capabilities together: a call that leaves out
    // commands sends an empty list and clears those the client had. Both values must hold arrays.
    registry_->setListenerServicesCommandsCapabilitiesMessageContext(services.as<Value::Array>(),
                                                                     commands.as<Value::Array>(), caps,
                                                                     *contextOf(client));
  }

  // The services the client listens to, as routing sees them: the services of the catalogue
  // whose topic events under a boolean-true entitlement would reach it.
  bool listensTo(const std::string& name, const std::string& service, uint32_t caps = 0) {
    std::shared_ptr<HVXDService> definition = HVXDServiceController::sharedInstance()->serviceWithIdentifier(service);
    std::shared_ptr<QLRemoteObject> listener = registry_->listenerWithName(name);
    // Passing no command and the default capabilities of 0 leaves the service as the only thing
    // that decides. The answer is meaningful only for clients holding this entitlement as true, as
    // those asked about here do.
    for (const auto& target : registry_->lockedRemoteObjectsWithServiceEntitlementCommandCapabilities(
             definition, std::string(kHVXPreferInfraWiFiEntitlement), std::nullopt, caps)) {
      // Compares the objects themselves. A name that is not registered gives a listener that
      // matches none of the targets.
      if (target == listener) return true;
    }
    return false;
  }

  // Incremented before use, so it always holds the process ID of the client registered last; the
  // state dump test relies on that.
  pid_t nextPid_ = 6000;
};

// Notes what the registry tells the message pipeline about the clients of services.
class ClientUpdatesPipeline final : public hvx::core::testing::QuietMessagePipeline {
 public:
  void _cleanupOutgoingMessageDatabase() override {}
  void _processStoredMessagesIncludingClassD(bool) override {}
  void _processOutgoingNonUrgentInternetMessages() override {}
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>&, const std::optional<std::vector<int64_t>>&,
      const std::optional<std::vector<uint64_t>>&) override {}
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const ValueDictionary&, const std::string&,
                                                            const std::optional<std::string>&,
                                                            const ValueDictionary&) override {}
  void clientSetUpForServices(const std::set<std::string>& services) override { note("set up", services); }
  void servicesLeftWithoutClients(const std::set<std::string>& services) override { note("left", services); }

  // One line per call, in the order the calls came.
  std::vector<std::string> calls;

 private:
  void note(const std::string& what, const std::set<std::string>& services) {
    std::string call = what;
    // A set is walked in sorted order, so the text does not depend on the order in which a client
    // named its services; qvt comes before torvik.
    for (const std::string& service : services) call += " " + service;
    calls.push_back(call);
  }
};

const std::string kWiFi(kHVXPreferInfraWiFiEntitlement);

// Goes through setListenerServicesCommandsCapabilities after set-up and checks three results
// apart: the topic update at the daemon, the flush, and the registry's cached union.
TEST_F(ClientUpdatesTest, RequestedServicesAreFilteredByTheClientsEntitlements) {
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    Value initial;
    Value requested;
    std::set<std::string> accepted;
    // Whether the daemon has to update its push topics; the flush is expected either way.
    bool reregistersTopics;
  };
  // In the second row nothing is accepted, yet one topic update is still expected. In the third
  // the client asks for two services and keeps the one its session list holds. In the last the
  // request equals what was set before, so the topics stay as they are.
  const Case cases[] = {
      {"a boolean true of any entitlement accepts every service", {{kWiFi, Value(true)}}, strings({}),
       strings({kClientUpdatesTorvik, kClientUpdatesQvt}), {kClientUpdatesTorvik, kClientUpdatesQvt}, true},
      {"no entitlements accept nothing", {}, strings({kClientUpdatesTorvik}), strings({kClientUpdatesTorvik, kClientUpdatesQvt}), {}, true},
      {"lists accept what they hold", {{std::string(kHVXSessionEntitlement), strings({kCalling})}}, strings({}),
       strings({kClientUpdatesTorvik, kCalling}), {kCalling}, true},
      {"the same services again change nothing", {{kWiFi, Value(true)}}, strings({kClientUpdatesTorvik}), strings({kClientUpdatesTorvik}),
       {kClientUpdatesTorvik}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient& client = registered(c.name, c.entitlements,
                                    {{"services", c.initial}, {"notificationServices", strings({kClientUpdatesTorvik})}});
    // Set-up may itself update topics and flush, so both counts start after it.
    const int topicsBefore = daemon_->updateTopicsCount();
    const size_t flushesBefore = hooks_->flushes.size();
    setServices(client, c.requested);
    EXPECT_EQ(daemon_->updateTopicsCount() - topicsBefore, c.reregistersTopics ? 1 : 0);
    // Fatal, because the checks below read the last flush.
    ASSERT_EQ(hooks_->flushes.size(), flushesBefore + 1);
    EXPECT_EQ(hooks_->flushes.back().services, c.accepted);
    // The notification services come from set-up and are left alone by a change of the services
    // listened to.
    EXPECT_EQ(hooks_->flushes.back().existingServices, std::set<std::string>{kClientUpdatesTorvik});
    EXPECT_EQ(registry_->listenerCachedServices(), c.accepted);  // the only client
    // Otherwise this client's services would stay in the cached union and spoil the next case's
    // comparison.
    disconnect(client);
  }
}

// A set-up that replaces the process's registration hands the push topics over once, with the
// services the new registration asks for, not first without the client and then with it again;
// one whose registrations ask for no service changes no topics.
TEST_F(ClientUpdatesTest, AReplacingSetUpHandsTheTopicsOverOnce) {
  struct Case {
    const char* name;
    Value first;
    Value second;
    // How many topic updates the second set-up alone causes.
    int topicUpdates;
    bool listensAfter;
  };
  const Case cases[] = {
      {"the same service again", strings({kClientUpdatesTorvik}), strings({kClientUpdatesTorvik}), 1, true},
      {"a service given up", strings({kClientUpdatesTorvik}), strings({}), 1, false},
      {"a service taken up", strings({}), strings({kClientUpdatesTorvik}), 1, true},
      {"no service either time", strings({}), strings({}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient& client = registered(c.name, {{kWiFi, Value(true)}}, {{"services", c.first}});
    // Taken after the first set-up, so that only the replacement is counted. Removing the old
    // registration and adding the new one as separate steps would show as 2.
    const int topicsBefore = daemon_->updateTopicsCount();
    // The same client sets up again under the same name on its existing connection, which is what
    // makes it a replacement and not a second client.
    ASSERT_TRUE(setUpAndWait(client, c.name, {{"services", c.second}}));
    EXPECT_EQ(daemon_->updateTopicsCount() - topicsBefore, c.topicUpdates);
    EXPECT_EQ(listensTo(c.name, kClientUpdatesTorvik), c.listensAfter);
    // Asked of the cached union as well as of routing, because a service given up must vanish from
    // both.
    EXPECT_EQ(registry_->listenerCachedServices().count(kClientUpdatesTorvik), c.listensAfter ? 1u : 0u);
    disconnect(client);
  }
}

// The cached services and commands are unions over all clients, so what one client gives up may
// stay only if another still has it.
TEST_F(ClientUpdatesTest, ShrinkingRebuildsTheUnionsAndCapabilitiesAreReplaced) {
  TestClient& a = registered("a", {{kWiFi, Value(true)}},
                             {{"services", strings({kClientUpdatesTorvik, kClientUpdatesQvt})}, {"commands", Value(Value::Array{Value(100), Value(101)})}});
  // Shares one service and one command with the first client, so that its share can be seen to
  // survive.
  registered("b", {{kWiFi, Value(true)}}, {{"services", strings({kClientUpdatesQvt})}, {"commands", Value(Value::Array{Value(101)})}});
  EXPECT_EQ(registry_->listenerCachedServices(), (std::set<std::string>{kClientUpdatesTorvik, kClientUpdatesQvt}));
  EXPECT_EQ(registry_->listenerCachedCommands(), (std::set<int64_t>{100, 101}));

  const int commandsBefore = daemon_->updatePushCommandsCount();
  // The first client drops both services and command 101. Torvik leaves the union, as nobody else
  // listens to it, while qvt and 101 stay because of the second client.
  setServices(a, strings({}), Value(Value::Array{Value(100)}), 0x5);
  EXPECT_EQ(registry_->listenerCachedServices(), std::set<std::string>{kClientUpdatesQvt});
  EXPECT_EQ(registry_->listenerCachedCommands(), (std::set<int64_t>{100, 101}));
  // The union is still 100 and 101, but the first client's own commands went from two to one, and
  // that alone calls for an update.
  EXPECT_EQ(daemon_->updatePushCommandsCount() - commandsBefore, 1);

  // New services with the same single command: the services union grows, while the count of
  // command updates stays at 1.
  setServices(a, strings({kCalling}), Value(Value::Array{Value(100)}), 0x5);
  EXPECT_EQ(registry_->listenerCachedServices(), (std::set<std::string>{kClientUpdatesQvt, kCalling}));
  EXPECT_EQ(daemon_->updatePushCommandsCount() - commandsBefore, 1);  // same commands: not again
  // The client now has capabilities 5. Asking for 5 matches; asking for 7 does not, because 5 & 7
  // is 5 and bit 2 is missing.
  EXPECT_TRUE(listensTo("a", kCalling, 0x5));
  EXPECT_FALSE(listensTo("a", kCalling, 0x7));
}

TEST_F(ClientUpdatesTest, NotificationServicesOnlyGrowAndEveryCallRetries) {
  // The client holds no entitlements at all, and its notification services are accepted
  // nonetheless, unlike the services it listens to.
  TestClient& client = registered("consumer", {}, {{"notificationServices", strings({kClientUpdatesTorvik})}});
  hooks_->resets.clear();
  hooks_->flushes.clear();
  const std::set<std::string> both{kClientUpdatesTorvik, kClientUpdatesQvt};

  struct Step {
    const char* name;
    Value requested;
    std::vector<std::set<std::string>> resets;  // what this step resets
  };
  // The steps build on each other with one client: it starts with torvik, the first step adds qvt,
  // and the other two must leave both in place. An empty request therefore does not unsubscribe.
  const Step steps[] = {
      {"adding a service resets it alone", strings({kClientUpdatesQvt}), {{kClientUpdatesQvt}}},
      {"the same set again resets nothing", strings({kClientUpdatesQvt}), {}},
      {"a set without a service removes nothing", strings({}), {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Cleared for each step so that the comparison shows what this step reset and nothing earlier.
    hooks_->resets.clear();
    const size_t flushesBefore = hooks_->flushes.size();
    registry_->registerForNotificationsOnServicesMessageContext(step.requested.as<Value::Array>(), *contextOf(client));
    EXPECT_EQ(hooks_->resets, step.resets);
    // One flush follows each call, even one that adds nothing, which gives stored messages another
    // try.
    ASSERT_EQ(hooks_->flushes.size(), flushesBefore + 1);
    EXPECT_EQ(hooks_->flushes.back().services, both);
    EXPECT_EQ(hooks_->flushes.back().existingServices, both);
  }
}

TEST_F(ClientUpdatesTest, RequestsFromUnregisteredCallersChangeNothing) {
  TestClient& client = registered("gone", {{kWiFi, Value(true)}}, {{"services", strings({kClientUpdatesTorvik})}});
  // Taken while the client is still registered; the shared pointer keeps the context usable after
  // the connection has gone.
  std::shared_ptr<QLMessageContext> stale = contextOf(client);
  disconnect(client);
  // The set-up and the removal may have flushed and updated topics themselves, so the record and
  // the count start only here.
  hooks_->flushes.clear();
  const int topicsBefore = daemon_->updateTopicsCount();
  registry_->setListenerServicesCommandsCapabilitiesMessageContext(strings({kClientUpdatesQvt}).as<Value::Array>(), std::nullopt, 0,
                                                                   *stale);
  // A context that never belonged to a connection has to be turned away just like one whose client
  // has left.
  registry_->registerForNotificationsOnServicesMessageContext(strings({kClientUpdatesQvt}).as<Value::Array>(), QLMessageContext());
  EXPECT_TRUE(hooks_->flushes.empty());
  EXPECT_EQ(daemon_->updateTopicsCount(), topicsBefore);
  // The departed client was the only one, so its torvik must be gone and the requested qvt must
  // not have come in.
  EXPECT_TRUE(registry_->listenerCachedServices().empty());
}

TEST_F(ClientUpdatesTest, RemovalCleanUpsFollowTheEntitlementsHeld) {
  const std::string velith(kHVXVelithEntitlement);
  const std::string pairing(kHVXLocalPairingEntitlement);
  const std::string care(kHVXVexloCareServicesEntitlement);
  // The order counts, since the recorded calls are compared as a list.
  const std::vector<std::string> signOut = {"accounts.nimbroSignOut", "accounts.setShouldSupressRepairLogic NO",
                                               "accounts.kickNimbroRepairLogic"};
  // The sync flags, and the Wi-Fi preference of the services the client was syncing.
  const std::vector<std::string> budget = {"budget.setInitialSyncInProgress NO", "budget.setReunionSyncInProgress NO",
                                           "companion.localPairingClientRemoved"};
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    std::vector<std::string> expected;
  };
  // The entitlements are judged differently. The proximity one counts by its presence, so even
  // false triggers its clean-up, while the support plan needs true or a list with something in it.
  const Case cases[] = {
      {"proximity entitlement of any value", {{velith, Value(false)}}, {"links.clientInstancesRemoved"}},
      {"local pairing", {{pairing, Value(true)}}, budget},
      {"support plan true", {{care, Value(true)}}, signOut},
      {"support plan list", {{care, strings({kClientUpdatesTorvik})}}, signOut},
      {"support plan false signs nothing out", {{care, Value(false)}}, {}},
      {"support plan empty list signs nothing out", {{care, strings({})}}, {}},
      {"none of them", {{kWiFi, Value(true)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient& client = registered(c.name, c.entitlements);
    // Leaves out what set-up recorded, so the list holds the calls of the removal alone.
    calls_->calls.clear();
    disconnect(client);
    std::vector<std::string> expected = c.expected;
    // These two follow for every client, whatever it holds, and come after the clean-ups tied to
    // entitlements.
    expected.push_back(std::string("sessions.cleanupSessionsForClient ") + c.name);
    expected.push_back(std::string("tunnel.cleanupSocketsForClient ") + c.name);
    EXPECT_EQ(calls_->calls, expected);
  }
}

// A client is known by two proxies, and the death of either is reported, so the removal has to
// tolerate a second report for a client that is already gone.
TEST_F(ClientUpdatesTest, BothDisconnectionReportsRemoveTheClientOnce) {
  TestClient& client = registered("twice", {});
  registered("stays", {});
  // Both objects are fetched before the first report, because a removed client can no longer be
  // found by name.
  std::shared_ptr<QLLocalObject> localObject = proxyOf(client);
  std::shared_ptr<QLRemoteObject> listener = registry_->listenerWithName(std::string("twice"));
  calls_->calls.clear();

  registry_->localObjectDiedNotification(localObject);
  registry_->remoteObjectDiedNotification(listener);
  // And the real reports of both proxies once the connection ends.
  const size_t peers = endpoint_->server()->peerCount();
  client.connection->close();
  ASSERT_TRUE(engine_.runUntil([&] { return endpoint_->server()->peerCount() < peers; }, kWait));
  // Runs whatever the closed connection has left queued, so a late report gets its chance to cause
  // a second removal before the checks.
  engine_.runReady();
  EXPECT_EQ(registry_->listenerCount(), 1u);
  // One session and one tunnel clean-up stand for one removal; handling any further report would
  // repeat them.
  EXPECT_EQ(calls_->calls, (std::vector<std::string>{"sessions.cleanupSessionsForClient twice",
                                                      "tunnel.cleanupSocketsForClient twice"}));
  EXPECT_TRUE(registry_->listenerWithName(std::string("stays")));
}

TEST_F(ClientUpdatesTest, StateDumpWritesOneBlockPerClient) {
  // The lengths show up in the expected text: the name and the process name have 6 characters
  // each, and the bundle ID has 16.
  registered("dumped", {{kWiFi, Value(true)}},
             {{"processName", Value("dumper")}, {"bundleID", Value("com.example.dump")},
              {"commands", Value(Value::Array{Value(232)})}, {"capabilities", Value(3)}});
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  // Log output goes to the recording sink until the test ends.
  hvx::ScopedLogSink scoped(sink);
  registry_->logListenerBlocks();
  // The client is the last one registered, so the counter still holds its process ID, 6001.
  const std::string pid = std::to_string(nextPid_);
  // What the client named itself is the client's text: only its truncated form is written.
  for (const std::string& line : {"     Listener ID: <6 chars> (" + pid + ":<6 chars>)",
                                 std::string("      Bundle IDs: <16 chars: com....>"), std::string("        Commands: (232)"),
                                 std::string("    Capabilities: 3"), std::string(35, '=')}) {
    // Each line is looked for on its own; neither the order of the lines nor their number is
    // checked.
    EXPECT_TRUE(sink->containsText(line)) << line;
  }
}

// Unacknowledged stored messages are offered again to a client that sets up after the last
// client of their service went: the pipeline hears of each set-up with notification services
// and of each service a removal left without any client holding it.
TEST_F(ClientUpdatesTest, ThePipelineHearsOfSetUpsAndOfServicesLeftWithoutClients) {
  auto pipeline = std::make_shared<ClientUpdatesPipeline>();
  // Installed before the first client registers, so that its set-up is heard as well.
  hvx::Instances::installForTesting<hvx::core::DaemonMessagePipeline>(pipeline);
  using Calls = std::vector<std::string>;
  const std::string torvik = kTorvik;
  const std::string qvt = kQvt;

  TestClient& first = registered("first", {}, {{"notificationServices", strings({kTorvik, kQvt})}});
  TestClient& second = registered("second", {}, {{"notificationServices", strings({kTorvik})}});
  // Names no notification services, so its set-up is not passed on: two calls are expected for
  // three clients.
  TestClient& late = registered("late", {});
  EXPECT_EQ(pipeline->calls, (Calls{"set up " + qvt + " " + torvik, "set up " + torvik}));

  pipeline->calls.clear();
  registry_->registerForNotificationsOnServicesMessageContext(strings({kTorvik}).as<Value::Array>(), *contextOf(late));
  // The repeat brings no service the client does not already hold, so one call is expected for the
  // two requests.
  registry_->registerForNotificationsOnServicesMessageContext(strings({kTorvik}).as<Value::Array>(), *contextOf(late));
  EXPECT_EQ(pipeline->calls, Calls{"set up " + torvik}) << "only services it did not hold yet";

  pipeline->calls.clear();
  // Torvik is still held by the second and the late client, so only qvt is reported. Torvik
  // follows once the last of its holders disconnects, and not before.
  disconnect(first);
  EXPECT_EQ(pipeline->calls, Calls{"left " + qvt}) << "two clients still hold " << torvik;
  disconnect(second);
  EXPECT_EQ(pipeline->calls, Calls{"left " + qvt});
  disconnect(late);
  EXPECT_EQ(pipeline->calls, (Calls{"left " + qvt, "left " + torvik}));
}

}  // namespace
}  // namespace clients_test
