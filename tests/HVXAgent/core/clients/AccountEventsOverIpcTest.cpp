// The account registry's change events as a real client of the endpoint receives them: the
// registry broadcasts through the daemon's routing, the client registry picks the clients.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"

namespace clients_test {
namespace {

// The entitlement, the client's list of services and the service lookup all use this one
// identifier; an event reaches a client here only if they agree.
constexpr const char* kAccountEventsOverIpcTorvik = "com.vexlo.torvik";

// The daemon as the account registry sees it: its broadcasters are the client registry's.
class RoutingDaemon final : public ::HVXDaemon {
 public:
  // Each broadcaster call below locks this weak pointer and passes its arguments on unchanged, so
  // the choice of clients stays with the client registry. Once that registry is gone, the calls
  // return a null proxy.
  explicit RoutingDaemon(std::weak_ptr<HVXDaemonClientRegistry> clients) : clients_(std::move(clients)) {}

  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterWithMessageContext(c) : nullptr;
  }
  EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& t,
                                                const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForTargetMessageContext(t, c) : nullptr;
  }
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& l,
                                                     const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForLocalObjectMessageContext(l, c) : nullptr;
  }
  EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>& e,
                                                     const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForEntitlementMessageContext(e, c) : nullptr;
  }
  EventProxy broadcasterForTopicEntitlementCommandMessageContext(const std::optional<std::string>& t,
                                                                 const std::optional<std::string>& e,
                                                                 std::optional<int64_t> command,
                                                                 const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForTopicEntitlementCommandMessageContext(t, e, command, c) : nullptr;
  }
  EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>& t,
                                                          const std::optional<std::string>& e,
                                                          const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForTopicEntitlementMessageContext(t, e, c) : nullptr;
  }
  EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>& t,
                                                           const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->registrationBroadcasterForTopicMessageContext(t, c) : nullptr;
  }
  EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>& t,
                                               const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForTopicMessageContext(t, c) : nullptr;
  }
  EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(const std::optional<std::string>& t, bool ignore,
                                                                    const std::shared_ptr<QLMessageContext>& c) override {
    auto r = clients_.lock();
    return r ? r->broadcasterForTopicIgnoreServiceListenerMessageContext(t, ignore, c) : nullptr;
  }
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>,
      uint32_t, const std::shared_ptr<QLMessageContext>&) override {}
  void _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
      const std::optional<hvx::ValueDictionary>&, const std::optional<std::string>&, const std::vector<std::string>&,
      const std::string&, bool, const std::optional<hvx::Data>&, bool, double, std::optional<int64_t>, int64_t,
      hvx::accounts::AccountMessageSend::Completion) override {}
  std::set<std::string> _pushTopics() override { return {}; }
  void updateTopics() override {}
  void _updatePushCommandsLocked() override {}
  void _cleanupOutgoingMessageDatabase() override {}
  void shutdown() override {}
  uint8_t deviceIsAsleep() const override { return hvx::kDaemonAwake; }
  void logState() override {}
  // Dropped, as every queued broadcast here.
  void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock, const std::shared_ptr<HVXIncomingMessageBroadcast>&, const std::optional<std::string>&,
      const std::optional<std::string>&, std::optional<int64_t>, uint32_t,
      const std::shared_ptr<QLMessageContext>&) override {}

 private:
  // Weak, so that installing this daemon does not keep the client registry alive after its fixture
  // lets go of it.
  const std::weak_ptr<HVXDaemonClientRegistry> clients_;
};

// Joins the two ends of the path. A change made on accountRegistry_ is broadcast through the
// installed RoutingDaemon to registry_, which delivers it to connected test clients over IPC; the
// tests then read each client's list of received events.
class AccountEventsOverIpcTest : public ClientRegistryFixture {
 protected:
  // The order matters: the base fixture is set up first, then the daemon is installed around
  // registry_, and only then does the account registry load its accounts. Whatever it broadcasts
  // from that point has a route.
  void SetUp() override {
    ClientRegistryFixture::SetUp();
    hvx::Instances::installForTesting<::HVXDaemon>(std::make_shared<RoutingDaemon>(registry_));
    service_ = HVXDServiceController::sharedInstance()->serviceWithIdentifier(kAccountEventsOverIpcTorvik);
    // A fatal check, because the dependencies and the fake accounts below are all built on this
    // service.
    ASSERT_TRUE(service_);
    hvx::accounts::HVXDAccountController::Dependencies dependencies;
    // Offers this one service only. The lambda captures the fixture and reads service_ when
    // called, so it must not be called after the fixture is destroyed.
    dependencies.allServices = [this] { return hvx::accounts::HVXDAccountController::ServiceList{service_}; };
    // Supports whatever is asked about, so no account is turned down for its service type.
    dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
    accountRegistry_ = hvx::accounts::HVXDAccountController::create(nullptr, dependencies);
    hvx::Instances::installForTesting<::HVXDAccountController>(accountRegistry_);
    accountRegistry_->loadStoredAccounts();
  }

  // Releases the fixture's reference to the account registry before the base class takes down what
  // it set up, the reverse of SetUp().
  void TearDown() override {
    accountRegistry_.reset();
    ClientRegistryFixture::TearDown();
  }

  // A client holding the messaging entitlement for the service, set up and listening to it.
  TestClient& entitledClient(const std::string& name, pid_t pid) {
    // The path ties the grant to the client: "listener" gives /usr/libexec/accounts-listener, and
    // both grant() and identity() must receive that same string.
    const std::string executable = "/usr/libexec/accounts-" + name;
    ValueDictionary entitlements;
    entitlements.set(std::string(kHVXMessagingEntitlement), strings({kAccountEventsOverIpcTorvik}));
    grant(executable, entitlements);
    TestClient& client = connect(name, identity(pid, 1, executable));
    ValueDictionary setupInfo{{"services", strings({kAccountEventsOverIpcTorvik})}};
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void. A failed set-up is reported, but the test goes on with the client.
    EXPECT_TRUE(setUpAndWait(client, name, setupInfo));
    return client;
  }

  // The account events the client has received since `from`, as "selector uniqueID" lines, once
  // `count` of them are there.
  std::vector<std::string> accountEvents(const TestClient& client, size_t from, size_t count) {
    // Rescans from the starting index on every call, as it serves both as the condition of the
    // wait and as the final result.
    auto collect = [&] {
      std::vector<std::string> lines;
      for (size_t i = from; i < client.events.size(); ++i) {
        const ReceivedEvent& event = client.events[i];
        // rfind with position 0 matches only at the start, so this keeps selectors that begin with
        // "account". Events without arguments are skipped before the first argument is read.
        if (event.selector.rfind("account", 0) != 0 || event.arguments.empty()) continue;
        const Value& first = event.arguments[0];
        // The first argument is either the ID itself or a dictionary holding it. If it is neither,
        // the line ends in "?", so the event still shows up in a failed comparison instead of
        // vanishing.
        std::string id = first.as<std::string>().value_or("");
        if (id.empty()) id = first.get<std::string>(std::string(kHVXServiceDefaultsUniqueIDKey)).value_or("?");
        lines.push_back(event.selector + " " + id);
      }
      return lines;
    };
    // Lets the engine run until enough lines are there or kWait has passed. A count of 0 is met at
    // once, so such a call does not wait for late events.
    EXPECT_TRUE(engine_.runUntil([&] { return collect().size() >= count; }, kWait));
    // Collected afresh and not cut to the count, so surplus events that have arrived by now make
    // an equality check fail.
    return collect();
  }

  // Makes an account of the test service that the registry does not know until it is added. Only
  // the unique ID differs between accounts, so it alone identifies them in the events.
  std::shared_ptr<hvx::testing::FakeAccount> account(const std::string& uniqueID) {
    auto made = std::make_shared<hvx::testing::FakeAccount>();
    made->uniqueIDValue = uniqueID;
    made->serviceValue = service_;
    made->accountTypeValue = 1;
    made->loginIDValue = std::string("someone@example.com");
    return made;
  }

  std::shared_ptr<HVXDService> service_;
  std::shared_ptr<hvx::accounts::HVXDAccountController> accountRegistry_;
};

TEST_F(AccountEventsOverIpcTest, AddEnableDisableAndRemoveReachTheServicesClientInOrder) {
  TestClient& client = entitledClient("listener", 5100);
  // Events from the client's own set-up lie before this index and are left out.
  const size_t start = client.events.size();

  std::shared_ptr<hvx::testing::FakeAccount> added = account("ACCOUNT-1");
  // The calls follow one another without waiting for delivery, so the comparison below also shows
  // that events are not reordered on the way.
  accountRegistry_->addAccount(added);
  accountRegistry_->enableAccountWithUniqueID("ACCOUNT-1");
  accountRegistry_->disableAccountWithUniqueID("ACCOUNT-1");
  accountRegistry_->enableAccountWithUniqueID("ACCOUNT-1");
  // Removing an enabled account disables it first.
  accountRegistry_->removeAccount(added);

  // Five calls give six lines, because the removal contributes both a disable and a remove.
  // Selectors keep their colons, hence "accountEnabled:onService: ACCOUNT-1".
  const std::vector<std::string> expected = {
      "accountAdded: ACCOUNT-1",           "accountEnabled:onService: ACCOUNT-1", "accountDisabled:onService: ACCOUNT-1",
      "accountEnabled:onService: ACCOUNT-1", "accountDisabled:onService: ACCOUNT-1", "accountRemoved: ACCOUNT-1"};
  EXPECT_EQ(accountEvents(client, start, expected.size()), expected);
}

TEST_F(AccountEventsOverIpcTest, AClientWithoutTheServicesEntitlementHearsNothing) {
  TestClient& entitled = entitledClient("entitled", 5200);
  grant("/usr/libexec/accounts-stranger", ValueDictionary{});
  TestClient& stranger = connect("stranger", identity(5201, 1, "/usr/libexec/accounts-stranger"));
  // The stranger asks for the same service as the entitled client, so the missing entitlement is
  // what sets them apart. Its set-up still succeeds; the difference shows only in what it
  // receives.
  ValueDictionary setupInfo{{"services", strings({kAccountEventsOverIpcTorvik})}};
  ASSERT_TRUE(setUpAndWait(stranger, "stranger", setupInfo));
  const size_t entitledStart = entitled.events.size();
  const size_t strangerStart = stranger.events.size();

  accountRegistry_->addAccount(account("ACCOUNT-2"));
  // Once the entitled client has the event, the other would have had it too.
  EXPECT_EQ(accountEvents(entitled, entitledStart, 1), std::vector<std::string>{"accountAdded: ACCOUNT-2"});
  // With a count of 0 this reads only what has already arrived, so it has to stay after the wait
  // on the entitled client.
  EXPECT_TRUE(accountEvents(stranger, strangerStart, 0).empty());
}

}  // namespace
}  // namespace clients_test
